#include "sources/utility.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sources {
namespace {

using capture::Atom;
using capture::Item;

// A wrapped source that shows what it is given and records what it is asked to do.
struct scriptedSource : capture::Driver {
  std::string app;
  std::vector<Atom> atoms;
  bool fails = false;
  std::vector<std::string> acts;
  base::Result<void> Act(const Atom& atom, const std::string& verb, const std::string& arg) override {
    std::string refs;
    for (const Item& it : atom.Items) refs += " " + std::to_string(it.ref);
    acts.push_back(atom.Name + " " + verb + " " + arg + refs);
    return {};
  }
  std::string App() override { return app; }
  base::Result<std::vector<Atom>> Scan() override {
    if (fails) return base::fail("probe gone");
    return atoms;
  }
};

Item row(std::string text, int ref, std::string state = "") {
  Item it{.Text = std::move(text), .Group = "g", .ref = ref};
  if (!state.empty()) it.Attrs["state"] = state;
  return it;
}

std::string uAttr(const Atom& a, const std::string& k) {
  auto it = a.Attrs.find(k);
  return it == a.Attrs.end() ? "" : it->second;
}

struct filterFixture {
  scriptedSource* src;
  utilityDriver drv;
  explicit filterFixture(std::string app, std::vector<Atom> atoms)
      : src(new scriptedSource{}), drv(std::unique_ptr<capture::Driver>(src)) {
    src->app = std::move(app);
    src->atoms = std::move(atoms);
  }
  std::vector<Atom> scan() { return *drv.Scan(); }
};

std::vector<Atom> providerView() {
  Atom providers{.Name = "providers", .Kind = "list", .Value = "x"};
  providers.Attrs = {{"from", "AXGroup:label"}, {"role", "AXGroup"}};
  providers.Items = {row("https://api.example.com · Work", 4), row("sk-abc123 · team", 5),
                     row("Work · https://relay.example.com", 6, "active"), row("Home · key", -1),
                     row("  Lab  ", 8)};
  providers.Items[4].lacks = "open";
  Atom tab{.Name = "codex", .Kind = "press", .Value = "codex-tab"};
  tab.Attrs = {{"role", "AXButton"}};
  Atom other{.Name = "Settings", .Kind = "press", .Value = "Settings"};
  return {providers, tab, other};
}

TEST(UtilityFilter, ProviderRowsAreMasked) {
  filterFixture f("ccswitch", providerView());
  std::vector<Atom> atoms = f.scan();
  ASSERT_EQ(atoms.size(), 2u);
  const Atom& p = atoms[0];
  EXPECT_EQ(p.Value, "");
  std::vector<std::string> shown, disabled;
  for (const Item& it : p.Items) {
    shown.push_back(it.Text);
    disabled.push_back(uAttr(Atom{.Attrs = it.Attrs}, "disabled"));
    EXPECT_EQ(it.Group, "");
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"供应商 1", "供应商 2", "Work", "Home", "Lab"}));
  EXPECT_EQ(disabled, (std::vector<std::string>{"", "", "1", "1", "1"}));
  EXPECT_EQ(p.Items[2].Attrs.at("state"), "active");
  EXPECT_EQ(p.Attrs.size(), 1u);  // only its version
  EXPECT_FALSE(uAttr(p, "rev").empty());
  EXPECT_EQ(atoms[1].Value, "Codex");
  EXPECT_NE(uAttr(atoms[1], "rev"), uAttr(p, "rev"));
  for (const Atom& a : atoms)
    for (const Item& it : a.Items) EXPECT_EQ(it.Text.find("://"), std::string::npos);
}

TEST(UtilityFilter, HintsWhenNothingIsShown) {
  Atom status{.Name = "status", .Kind = "text", .Value = "offline"};
  status.Attrs = {{"state", "offline"}};
  Atom mode{.Name = "mode", .Kind = "pick"};
  struct Case {
    std::string what, app;
    std::vector<Atom> atoms;
    bool fails;
    std::string hint;
  } cases[] = {
      {"no provider page", "ccswitch", {Atom{.Name = "Settings", .Kind = "press"}}, false, std::string(kCCSwitchHintText)},
      {"scan failed", "ccswitch", {}, true, std::string(kCCSwitchHintText)},
      {"controller offline", "clash", {status, mode}, false, std::string(kClashHintText)},
      {"clash scan failed", "clash", {}, true, std::string(kClashHintText)},
  };
  for (const Case& c : cases) {
    filterFixture f(c.app, c.atoms);
    f.src->fails = c.fails;
    std::vector<Atom> atoms = f.scan();
    ASSERT_EQ(atoms.size(), 1u) << c.what;
    EXPECT_EQ(atoms[0].Name, "status") << c.what;
    EXPECT_EQ(atoms[0].Kind, "text") << c.what;
    EXPECT_EQ(atoms[0].Value, c.hint) << c.what;
    EXPECT_EQ(uAttr(atoms[0], "rev"), "") << c.what;
  }
}

std::vector<Atom> clashView(const std::string& delay) {
  Atom status{.Name = "status", .Kind = "text", .Value = "mihomo"};
  status.Attrs = {{"state", "online"}, {"from", "mihomo"}};
  Atom nodes{.Name = "nodes", .Kind = "pick", .Value = "A"};
  nodes.Attrs = {{"group", "Proxy"}, {"type", "Selector"}};
  nodes.Items = {row("A", -1), row("B", -1)};
  nodes.Items[1].Attrs["delay"] = delay;
  nodes.Items[1].Attrs["now"] = delay;
  Atom secret{.Name = "secret", .Kind = "text", .Value = "abc"};
  Atom test{.Name = "test", .Kind = "press", .Value = "测速"};
  return {status, nodes, secret, test};
}

TEST(UtilityFilter, ClashControlsAndStaleVersions) {
  filterFixture f("clash", clashView("120"));
  std::vector<Atom> before = f.scan();
  std::vector<std::string> names;
  for (const Atom& a : before) names.push_back(a.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"status", "nodes", "test"}));
  const Atom& nodes = before[1];
  EXPECT_EQ(uAttr(nodes, "disabled"), "");

  struct Case {
    std::string what;
    std::string name, verb, arg;
    bool dropRev;
    std::string result;  // "" ok, else refused or moved
  } cases[] = {
      {"pick", "nodes", "pick", "1", false, ""},
      {"pick past the end", "nodes", "pick", "2", false, "refused"},
      {"negative index", "nodes", "pick", "-1", false, "refused"},
      {"not a number", "nodes", "pick", "B", false, "refused"},
      {"wrong verb", "nodes", "open", "0", false, "refused"},
      {"press", "test", "press", "", false, ""},
      {"press with an argument", "test", "press", "x", false, "refused"},
      {"no version", "test", "press", "", true, "refused"},
  };
  for (const Case& c : cases) {
    Atom a = *std::find_if(before.begin(), before.end(), [&](const Atom& x) { return x.Name == c.name; });
    if (c.dropRev) a.Attrs.erase("rev");
    auto r = f.drv.Act(a, c.verb, c.arg);
    if (c.result.empty()) {
      EXPECT_TRUE(r) << c.what << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().text(), c.result) << c.what;
    }
  }
  EXPECT_EQ(f.src->acts, (std::vector<std::string>{"nodes pick 1 -1 -1", "test press "}));

  // A delay measured since: every control of the earlier view is stale.
  f.src->atoms = clashView("80");
  auto r = f.drv.Act(nodes, "pick", "1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::isMoved(r.error()));
  auto t = f.drv.Act(before[2], "press", "");
  ASSERT_FALSE(t);
  EXPECT_TRUE(base::isMoved(t.error()));

  // A group that is not a selector cannot be switched.
  std::vector<Atom> urlTest = clashView("80");
  urlTest[1].Attrs["type"] = "URLTest";
  f.src->atoms = urlTest;
  std::vector<Atom> now = f.scan();
  EXPECT_EQ(uAttr(now[1], "disabled"), "1");
  auto u = f.drv.Act(now[1], "pick", "0");
  ASSERT_FALSE(u);
  EXPECT_TRUE(base::isRefused(u.error()));
}

TEST(UtilityFilter, ProviderChoiceKeepsTheNodeReferences) {
  filterFixture f("ccswitch", providerView());
  std::vector<Atom> atoms = f.scan();
  ASSERT_TRUE(f.drv.Act(atoms[0], "open", "0"));
  EXPECT_EQ(f.src->acts, (std::vector<std::string>{"providers open 0 4 5 6 -1 8"}));
  for (std::string arg : {"2", "3", "4", "5"}) {
    auto r = f.drv.Act(atoms[0], "open", arg);
    ASSERT_FALSE(r) << arg;
    EXPECT_TRUE(base::isRefused(r.error())) << arg;
  }
  EXPECT_EQ(f.src->acts.size(), 1u);
}

}  // namespace
}  // namespace sources
