/*
 * Checks the Clash source from its text helpers up to the running driver. The first cases call the
 * free functions directly with tables of inputs. The ClashFake fixture starts a controller on
 * loopback and drives a ClashDriver through Scan, Act and refresh, then compares both the atoms it
 * shows and the requests the controller recorded. Background tasks are off there unless a test
 * turns them on, so the recorded requests come only from the test's own calls. The traffic gate is
 * tested on a fake clock, without a controller.
 */
#include "sources/clash.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/http.h"
#include "base/log.h"
#include "base/scoped_env.h"
#include "base/testing.h"
#include "sources/clash_fake.h"

namespace sources {
namespace {

namespace json = base::json;
using base::testing::lay;
using base::testing::ScopedEnv;
using base::testing::TempDir;

TEST(ClashParts, ControllerURL) {
  struct {
    std::string in, out;
  } cases[] = {
      {":9090", "http://127.0.0.1:9090"},
      {"0.0.0.0:9097", "http://127.0.0.1:9097"},
      {"[::]:9097", "http://127.0.0.1:9097"},
      {"[::1]:9090", "http://[::1]:9090"},
      {"localhost", "http://localhost"},
      {"192.168.1.2:80", "http://192.168.1.2:80"},
      {"http://127.0.0.1:9090//", "http://127.0.0.1:9090"},
      {"https://core.local/", "https://core.local"},
  };
  for (auto& c : cases) EXPECT_EQ(controllerURL(c.in), c.out) << c.in;
}

// Double quotes decode backslash escapes, while single quotes only turn a doubled quote into one.
// A # starts a comment at the beginning or after white space, so a#b stays whole. A quote that is
// never closed yields the text up to the end, and a lone backslash there is kept.
TEST(ClashParts, YamlScalar) {
  struct {
    std::string in, out;
  } cases[] = {
      {R"( "a\"b" )", "a\"b"},
      {R"("x\ny\tz\\")", "x\ny\tz\\"},
      {R"("ends\)", "ends\\"},
      {R"("open)", "open"},
      {"'it''s' # c", "it's"},
      {"'open", "open"},
      {"plain # comment", "plain"},
      {"a#b", "a#b"},
      {"\tv\t#c", "v"},
      {"#all comment", ""},
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(yamlScalar(c.in), c.out) << c.in;
}

TEST(ClashParts, TopYAMLReadsTopLevelKeysOnce) {
  // Each line of the text tests one rule: a commented key, an indented key that must not count as
  // top-level, a \r that must not end up in the value, a second secret that loses to the first,
  // and a line without a colon that is no key at all.
  auto kv = topYAML("# secret: c\r\ndns:\n  secret: nested\nsecret: first\r\nsecret: second\nport 7890\n"
                    "external-controller: '[::1]:9090'\n",
                    {"secret", "external-controller", "port"});
  EXPECT_EQ(kv["secret"], "first");
  EXPECT_EQ(kv["external-controller"], "[::1]:9090");
  EXPECT_FALSE(kv.contains("port"));
  EXPECT_FALSE(kv.contains("dns"));
}

// Units step by 1024 with one decimal, so 1536 gives 1.5 KB. TB is the last unit, which is why
// 2^50 reads 1024.0 TB instead of moving on.
TEST(ClashParts, BytesAndEscapes) {
  struct {
    uint64_t n;
    std::string out;
  } cases[] = {{0, "0 B"},           {1023, "1023 B"},           {1536, "1.5 KB"},
               {1048576, "1.0 MB"},  {uint64_t{1} << 50, "1024.0 TB"}, {uint64_t{1} << 52, "4096.0 TB"}};
  for (auto& c : cases) EXPECT_EQ(clashBytes(c.n), c.out) << c.n;
  // In a query value a space becomes +, whereas in a path it is %20, as the delay tests show.
  EXPECT_EQ(base::escapeQueryValue("http://a.b/generate_204?x=1 2"), "http%3A%2F%2Fa.b%2Fgenerate_204%3Fx%3D1+2");
}

TEST(ClashParts, HTTPErrorText) {
  EXPECT_EQ(clashHTTPErr({403, "no"}).text(), "Clash 控制接口回了 403：no");
  // Without a message the colon is left out too.
  EXPECT_EQ(clashHTTPErr({500, ""}).text(), "Clash 控制接口回了 500");
  EXPECT_EQ(clashStatusOf(clashError({401, "x"})), 401);
  // An error that did not come from clashError has no status, whatever its text says.
  EXPECT_EQ(clashStatusOf(base::Error("连不上 Clash 控制接口（a）")), 0);
}

TEST(ClashDiscovery, ArgumentsAndConfigurationFiles) {
  TempDir home;
  const std::string verge = "Library/Application Support/io.github.clash-verge-rev.clash-verge-rev/";
  // Set for the whole test, to show which targets take their secret from the environment and which
  // don't.
  ScopedEnv secret("ORVIK_CLASH_SECRET", "from-env");
  auto t = clashEndpoint("http://127.0.0.1:9090/", home.path());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->addr, "http://127.0.0.1:9090");
  EXPECT_EQ(t->secret, "from-env");

  // The temporary home is still empty here, so every usual place is tried and the error lists
  // them.
  auto none = clashEndpoint("", home.path());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(),
            "没找到 Clash 的配置（试过 Clash Verge Rev、~/.config 下的 mihomo、clash.meta、clash）；用 "
            "clash:http://主机:端口 指定，密钥放在环境变量 ORVIK_CLASH_SECRET");

  // The Verge file without controller keys gives way to config.yaml beside it, which wins over
  // the ~/.config files.
  lay(home.path(), {{verge + "clash-verge.yaml", "mixed-port: 7897\n"},
                    {verge + "config.yaml", "external-controller: 127.0.0.1:9097\nsecret: \"s\\\"q\"\n"},
                    {".config/mihomo/config.yaml", "external-controller: :1\n"}});
  // Port 1 in the address would mean that the ~/.config file had won. The secret also goes through
  // yamlScalar, which turns the escaped quote into a plain one.
  t = clashEndpoint("", home.path());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->addr, "http://127.0.0.1:9097");
  EXPECT_EQ(t->secret, "s\"q");

  // Three files for the unix key: a relative socket path, an absolute one next to an empty
  // external-controller, and neither key.
  lay(home.path(), {{"cfg/unix.yaml", "external-controller-unix: mihomo.sock\n"},
                    {"cfg/abs.yaml", "external-controller: ''\nexternal-controller-unix: /run/m.sock\n"},
                    {"cfg/neither.yaml", "port: 1\n"}});
  t = clashEndpoint("~/cfg/unix.yaml", home.path());
  ASSERT_TRUE(t);
  // A relative socket path is resolved against the folder of its configuration file, not the
  // working directory.
  EXPECT_EQ(t->addr, "unix:" + home.path() + "/cfg/mihomo.sock");
  EXPECT_EQ(t->secret, "");  // a file's own secret, never the environment's
  t = clashEndpoint(home / "cfg/abs.yaml", home.path());
  ASSERT_TRUE(t);
  // An empty external-controller counts as absent, so the unix key is used.
  EXPECT_EQ(t->addr, "unix:/run/m.sock");
  auto neither = clashEndpoint(home / "cfg/neither.yaml", home.path());
  ASSERT_FALSE(neither);
  EXPECT_EQ(neither.error().text(), home / "cfg/neither.yaml" + " 里没有 external-controller");
  EXPECT_FALSE(clashEndpoint(home / "cfg/missing.yaml", home.path()));
}

TEST(ClashGroups, OrderAndCurrent) {
  auto group = [](std::string type, std::vector<std::string> all, bool hidden = false) {
    clashProxy p;
    p.type = std::move(type);
    p.all = std::move(all);
    p.hidden = hidden;
    return p;
  };
  // Without GLOBAL the groups come in name order. n has no members, so it is a node and not a
  // group.
  clashTable noGlobal{{"b", group("URLTest", {"n"})}, {"a", group("Selector", {"n"})}, {"n", group("Vmess", {})}};
  EXPECT_EQ(groupOrder(noGlobal), (std::vector<std::string>{"a", "b"}));
  clashTable t{{"GLOBAL", group("Selector", {"z", "n", "auto", "z"}, true)},
               {"z", group("Fallback", {"n"})},
               {"auto", group("URLTest", {"n"})},
               {"hid", group("Selector", {"n"}, true)},
               {"m", group("Selector", {"n"})},
               {"n", group("Vmess", {})}};
  auto order = groupOrder(t);
  // GLOBAL's member list sets the order: z, then auto, with the node n and the second z dropped.
  // Visible groups it doesn't list follow by name, here m. GLOBAL itself comes last even though it
  // is marked hidden, and hid is left out.
  EXPECT_EQ(order, (std::vector<std::string>{"z", "auto", "m", "GLOBAL"}));
  struct {
    std::string cur, mode, want;
  } cases[] = {
      {"", "rule", "m"},        // the first hand-picked group
      {"", "global", "GLOBAL"},
      {"auto", "rule", "auto"},
      {"gone", "rule", "m"},    // a choice the core no longer reports
      {"hid", "global", "GLOBAL"},
  };
  for (auto& c : cases) EXPECT_EQ(currentGroup(order, t, c.cur, c.mode), c.want) << c.cur << " " << c.mode;
  clashTable automatic{{"x", group("URLTest", {"n"})}, {"y", group("Fallback", {"n"})}};
  // With no Selector at all, the first group in the order is taken.
  EXPECT_EQ(currentGroup(groupOrder(automatic), automatic, "", "rule"), "x");
  EXPECT_EQ(currentGroup({}, {}, "", "global"), "");
  // Only the newest entry counts: 80 then 0 is a timeout, 0 then 83 is 83 ms. An empty history and
  // a null proxy both give an empty text.
  clashProxy timedOut;
  timedOut.history = {80, 0};
  clashProxy fine;
  fine.history = {0, 83};
  EXPECT_EQ(delayOf(&timedOut), "超时");
  EXPECT_EQ(delayOf(&fine), "83 ms");
  EXPECT_EQ(delayOf(&noGlobal["n"]), "");
  EXPECT_EQ(delayOf(nullptr), "");
}

// The pointer points into the vector passed in. With find(*d->Scan(), …) it is valid only until
// the end of that full expression, so such calls copy the value at once. Null when no atom has the
// name.
const capture::Atom* find(const std::vector<capture::Atom>& atoms, std::string_view name) {
  for (const auto& a : atoms)
    if (a.Name == name) return &a;
  return nullptr;
}

class ClashFake : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fake.start()); }
  // Always overrides home and background in the options. The temporary home keeps the user's own
  // configuration files out of the test, and background has to be set on the fixture before this
  // call. An empty arg means the fake's URL.
  std::unique_ptr<ClashDriver> driver(std::string arg = "", clashOptions o = {}) {
    o.home = home.path();
    o.background = background;
    if (arg.empty()) arg = fake.url();
    return std::make_unique<ClashDriver>(arg, o);
  }
  std::vector<capture::Atom> scan(ClashDriver& d) {
    auto a = d.Scan();
    // Doesn't stop the test by itself; a failed scan returns an empty list, so callers that index
    // into it check the size first or rely on a successful scan.
    EXPECT_TRUE(a);
    return a ? *a : std::vector<capture::Atom>{};
  }
  std::string where() { return "127.0.0.1:" + std::to_string(fake.port()); }

  TempDir home;
  FakeClash fake;
  bool background = false;
};

TEST_F(ClashFake, OnlineAtoms) {
  auto d = driver();
  auto atoms = scan(*d);
  std::vector<std::string> names;
  for (auto& a : atoms) names.push_back(a.Name);
  // There is no traffic atom, because no rate has been offered to the driver yet.
  EXPECT_EQ(names, (std::vector<std::string>{"status", "mode", "connections", "groups", "group", "nodes", "test"}));
  for (auto& a : atoms) EXPECT_EQ(a.Attrs.at("from"), "mihomo") << a.Name;
  EXPECT_EQ(find(atoms, "status")->Value, "mihomo v1.18.1 · TUN 关");
  EXPECT_EQ(find(atoms, "status")->Attrs.at("state"), "online");
  EXPECT_EQ(find(atoms, "mode")->Value, "rule");
  // The totals are the fixed ones of the fake: 1536 bytes up and 1572864 down.
  EXPECT_EQ(find(atoms, "connections")->Value, "2 个连接 · ↑ 1.5 KB · ↓ 1.5 MB");
  const auto* groups = find(atoms, "groups");
  ASSERT_EQ(groups->Items.size(), 3u);
  // The order is that of GLOBAL's members, with GLOBAL last, and the first Selector is the active
  // group.
  EXPECT_EQ(groups->Items[0].Text, "节点选择");
  EXPECT_EQ(groups->Items[0].Attrs.at("state"), "active");
  EXPECT_EQ(groups->Items[2].Text, "GLOBAL");
  const auto* nodes = find(atoms, "nodes");
  EXPECT_EQ(nodes->Value, "香港 01");
  EXPECT_EQ(nodes->Attrs.at("type"), "Selector");
  ASSERT_EQ(nodes->Items.size(), 3u);
  EXPECT_EQ(nodes->Items[0].Attrs.at("delay"), "83 ms");
  EXPECT_EQ(nodes->Items[1].Attrs.at("delay"), "超时");
  EXPECT_EQ(nodes->Items[2].Attrs.at("now"), "日本/02");  // a member that is a group
  EXPECT_FALSE(nodes->Items[0].Attrs.contains("now"));
  // The version is asked once while the core stays reachable.
  fake.clearRequests();
  d->refresh();
  for (auto& r : fake.requests()) EXPECT_NE(r.target, "/version");
}

TEST_F(ClashFake, WrongSecretAndUnreachable) {
  // The driver is built from a URL, so its secret comes from the environment, which the first part
  // of the test leaves alone.
  fake.setSecret("right");
  auto d = driver();
  auto atoms = scan(*d);
  // Offline leaves the status atom alone; the others are not shown.
  ASSERT_EQ(atoms.size(), 1u);
  EXPECT_EQ(atoms[0].Value, "连不上 Clash 控制接口（" + where() + "）：密钥不对（401）");
  EXPECT_EQ(atoms[0].Attrs.at("state"), "offline");
  {
    // The variable must be set while the driver is built. The block ends its life before the next
    // driver.
    ScopedEnv s("ORVIK_CLASH_SECRET", "right");
    auto good = driver();
    EXPECT_EQ(scan(*good)[0].Value, "mihomo v1.18.1 · TUN 关");
    EXPECT_EQ(fake.requests().back().auth, "Bearer right");
  }
  auto gone = driver("http://127.0.0.1:1");
  atoms = scan(*gone);
  ASSERT_EQ(atoms.size(), 1u);
  // A failed connection adds nothing after the address, unlike the 401 above.
  EXPECT_EQ(atoms[0].Value, "连不上 Clash 控制接口（127.0.0.1:1）");
}

TEST_F(ClashFake, OversizedProxyTableIsAFailedRequest) {
  json::Object table = fakeClashProxies();
  // This one string is already as long as the limit of 16 MiB, so the encoded table around it must
  // exceed it.
  table["节点选择"].as_object()["testUrl"] = std::string(kClashAnswerMaxBytes, 'u');
  fake.setProxies(table);
  auto d = driver();
  auto atoms = scan(*d);
  ASSERT_EQ(atoms.size(), 1u);
  EXPECT_EQ(atoms[0].Value, "连不上 Clash 控制接口（" + where() + "）");
  fake.setProxies(fakeClashProxies());
  // The failure doesn't stick: one refresh with a table of normal size brings the driver back
  // online.
  d->refresh();
  EXPECT_EQ(scan(*d)[0].Attrs.at("state"), "online");
}

TEST_F(ClashFake, ConfigurationErrorSendsNothing) {
  std::vector<std::string> logged;
  // The sink refers to the local list, so it is taken away again right after the constructor,
  // whose single log line is what is wanted.
  base::log::setSink([&](std::string_view l) { logged.emplace_back(l); });
  auto d = driver(home / "none.yaml");
  base::log::setSink(nullptr);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("clash："), std::string::npos) << logged[0];
  auto atoms = scan(*d);
  ASSERT_EQ(atoms.size(), 1u);
  EXPECT_EQ(atoms[0].Attrs.at("state"), "offline");
  // The status atom shows the configuration error itself, without the unreachable prefix.
  EXPECT_EQ(atoms[0].Value, d->cfgErr()->text());
  // Offline there is no test atom to take from a scan, so one is made by hand to reach Act.
  capture::Atom test;
  test.Name = "test";
  auto r = d->Act(test, "press", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), d->cfgErr()->text());
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(ClashFake, PicksSendExactBodiesToEscapedNames) {
  auto d = driver();
  auto atoms = scan(*d);
  fake.clearRequests();
  // The argument is an index into the atom's items; 1 is 日本/02. The group goes into the path
  // percent-encoded, the node into the JSON body with its slash untouched.
  ASSERT_TRUE(d->Act(*find(atoms, "nodes"), "pick", "1"));
  auto reqs = fake.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].target, "/proxies/%E8%8A%82%E7%82%B9%E9%80%89%E6%8B%A9");
  EXPECT_EQ(reqs[0].body, R"({"name":"日本/02"})");
  EXPECT_EQ(reqs[1].target, "/configs");  // the refresh after it
  // Act has refreshed the driver before it returns, so the next scan shows the new choice.
  EXPECT_EQ(find(*d->Scan(), "nodes")->Value, "日本/02");

  fake.clearRequests();
  ASSERT_TRUE(d->Act(*find(atoms, "mode"), "pick", "1"));
  EXPECT_EQ(fake.requests()[0].method, "PATCH");
  EXPECT_EQ(fake.requests()[0].body, R"({"mode":"global"})");
  atoms = *d->Scan();
  EXPECT_EQ(find(atoms, "mode")->Value, "global");
  // No group was opened by hand, so the change to global mode moves the current group to GLOBAL.
  EXPECT_EQ(find(atoms, "group")->Value, "GLOBAL");

  // Opening a group sends nothing; its nodes pick is then refused, also without a request.
  fake.clearRequests();
  // Index 1 in the order 节点选择, 自动选择, GLOBAL.
  ASSERT_TRUE(d->Act(*find(atoms, "groups"), "open", "1"));
  atoms = *d->Scan();
  EXPECT_EQ(find(atoms, "group")->Value, "自动选择");
  // Index 0 exists, so the refusal comes from the group's type and not from the range check.
  auto r = d->Act(*find(atoms, "nodes"), "pick", "0");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::isRefused(r.error()));
  EXPECT_EQ(r.error().text(), "refused：「自动选择」是自动选择组（URLTest），不能手选");
  EXPECT_TRUE(fake.requests().empty());

  struct {
    std::string atom, verb, arg, text;
  } bad[] = {
      {"groups", "open", "3", "没有第 3 项"},
      {"mode", "pick", "x", "没有第 x 项"},
      {"status", "press", "", "refused：Clash 来源的 status 不能 press"},
  };
  for (auto& b : bad) {
    auto e = d->Act(*find(atoms, b.atom), b.verb, b.arg);
    ASSERT_FALSE(e) << b.atom;
    EXPECT_EQ(e.error().text(), b.text);
  }
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(ClashFake, DelayTests) {
  auto d = driver();
  auto atoms = scan(*d);
  // A controller refusal comes back with its message trimmed and cut; nothing is stamped.
  fake.setGroupDelayStatus(403, "  " + std::string(130, 'm') + " ");
  auto r = d->Act(*find(atoms, "test"), "press", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Clash 控制接口回了 403：" + std::string(120, 'm') + "…");
  EXPECT_FALSE(find(*d->Scan(), "nodes")->Attrs.contains("tested"));

  // A 504 counts as a test that has run, so the press succeeds and the group is stamped, unlike
  // with the 403.
  fake.setGroupDelayStatus(504);
  ASSERT_TRUE(d->Act(*find(atoms, "test"), "press", ""));
  EXPECT_TRUE(find(*d->Scan(), "nodes")->Attrs.contains("tested"));

  // 404: every member on its own, never more than 8 at once, with the group's test URL.
  json::Object table = fakeClashProxies();
  // Twelve members are more than the limit of 8, so the limit has to take effect. The space in
  // their names shows the escaping in the path.
  json::Array many;
  for (int i = 0; i < 12; ++i) {
    std::string n = "n " + std::to_string(i);
    many.emplace_back(n);
    table[n] = json::Object{{"type", "Vmess"}, {"all", json::Array{}}, {"history", json::Array{}}};
  }
  table["节点选择"].as_object()["all"] = many;
  table["节点选择"].as_object()["testUrl"] = "http://t.example/204?a=b c";
  fake.setProxies(table);
  fake.setGroupDelayStatus(404);
  fake.setMemberDelay(std::chrono::milliseconds(1000));  // long enough for all eight to start
  // The driver needs the new members and test URL before the press. The requests of this refresh
  // are cleared afterwards, so only those of the press are counted.
  d->refresh();
  fake.clearRequests();
  ASSERT_TRUE(d->Act(*find(*d->Scan(), "test"), "press", ""));
  // Exactly 8 shows both that the tests run side by side and that the ninth waits.
  EXPECT_EQ(fake.maxMemberTests(), 8);
  int members = 0;
  for (auto& q : fake.requests()) {
    if (q.target.starts_with("/group/")) {
      EXPECT_EQ(q.target, "/group/%E8%8A%82%E7%82%B9%E9%80%89%E6%8B%A9/delay?url=http%3A%2F%2Ft.example%2F204%3Fa%3Db+c&timeout=5000");
    }
    // The trailing part of the prefix keeps the plain /proxies request of the refresh out of the
    // count.
    if (q.target.starts_with("/proxies/n%20")) ++members;
  }
  EXPECT_EQ(members, 12);
}

TEST_F(ClashFake, UnixSocketController) {
  // The process id keeps runs at the same time apart. A file left at this path would make the bind
  // fail, hence the unlink before the start.
  std::string sock = std::filesystem::temp_directory_path() / ("orvik-clash-" + std::to_string(::getpid()) + ".sock");
  ::unlink(sock.c_str());
  FakeClash onSocket(fakeClashOptions{.secret = "", .unixSocket = sock});
  ASSERT_TRUE(onSocket.start());
  lay(home.path(), {{"c/config.yaml", "external-controller-unix: " + sock + "\n"}});
  auto d = driver(home / "c/config.yaml");
  // A unix socket has no host, so the base URL gets a fixed name, while where() shows the socket
  // path.
  EXPECT_EQ(d->Base, "http://unix");
  EXPECT_EQ(d->where(), sock);
  EXPECT_EQ(scan(*d)[0].Value, "mihomo v1.18.1 · TUN 关");
}

TEST(ClashTraffic, GateOnAFakeClock) {
  base::FakeClock clock;
  clashOptions o;
  o.clock = &clock;
  o.background = false;
  // Nothing connects to this address, since the background tasks are off and the test calls only
  // the gate.
  ClashDriver d("http://127.0.0.1:1", o);
  // The first sample is stored even though it is quiet.
  EXPECT_TRUE(d.offerTraffic(4000, 4000));
  clock.advance(std::chrono::seconds(30));
  EXPECT_FALSE(d.offerTraffic(5000, 100));   // quiet before and after
  // Together these exceed 10240, but each one is below it: the two directions are compared on
  // their own.
  EXPECT_FALSE(d.offerTraffic(8000, 9000));
  EXPECT_TRUE(d.offerTraffic(50000, 0));     // rising out of quiet, long after the last one
  clock.advance(std::chrono::seconds(3));
  EXPECT_FALSE(d.offerTraffic(60000, 0));    // 3 s after the last stored one
  clock.advance(std::chrono::seconds(7));
  // 3 s and 7 s make the full gap of 10 s, so only the equal value holds this back. It is compared
  // with the last stored sample, not with the refused 60000.
  EXPECT_FALSE(d.offerTraffic(50000, 0));    // the same value
  // Exactly 10 s is enough, and the refused offers in between have not restarted the gap.
  EXPECT_TRUE(d.offerTraffic(70000, 0));     // 10 s after
  clock.advance(std::chrono::seconds(10));
  EXPECT_TRUE(d.offerTraffic(100, 100));     // a last quiet value is stored once
  clock.advance(std::chrono::seconds(10));
  EXPECT_FALSE(d.offerTraffic(200, 200));
}

TEST_F(ClashFake, TrafficStreamAndRefreshLoop) {
  // Must come before driver(), which copies the flag into the options.
  background = true;
  // Pushed before a stream exists; the fake keeps its samples and sends them to streams opened
  // later.
  fake.pushTraffic(20000, 300000);
  clashOptions o;
  o.every = std::chrono::milliseconds(50);
  auto d = driver("", o);
  auto traffic = [&]() -> std::string {
    auto a = d->Scan();
    const auto* t = a ? find(*a, "traffic") : nullptr;
    return t ? t->Value : "";
  };
  // The wait is bounded, so a sample that never arrives ends in the failed expectation below and
  // not in a hang.
  auto until = std::chrono::steady_clock::now() + base::testing::kHang;
  while (traffic().empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // 20000 / 1024 is 19.53 and 300000 / 1024 is 292.97, each rounded to one decimal.
  EXPECT_EQ(traffic(), "↑ 19.5 KB/s · ↓ 293.0 KB/s");
  // The loop brings a change of the core in without any scan asking for it.
  fake.setMode("direct");
  until = std::chrono::steady_clock::now() + base::testing::kHang;
  auto mode = [&] { return find(*d->Scan(), "mode")->Value; };
  while (mode() != "direct" && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(mode(), "direct");
  auto t0 = std::chrono::steady_clock::now();
  d.reset();  // ends both tasks, the blocked traffic read included, which has no limit of its own
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
}

}  // namespace
}  // namespace sources
