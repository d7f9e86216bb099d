#include "menubar/core/operations.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/e2e.h"
#include "base/files.h"
#include "base/testing.h"
#include "menubar/core/fakes.h"
#include "menubar/core/relay_stub.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;
using namespace kelvane::testing;

class RecordingPasteboard final : public Pasteboard {
 public:
  std::vector<std::string> calls;
  void clearContents() override { calls.push_back("clear"); }
  void setString(const std::string& text) override { calls.push_back("set " + text); }
};

// Windows as a test lists them; launch times by process.
class FakeCapture final : public ScreenCapture {
 public:
  bool isSupported = true, granted = true, grantOnRequest = false;
  int requests = 0;
  std::vector<ShareableWindow> windows;
  std::map<int32_t, int64_t> launched;
  std::vector<PixelSize> captured;
  bool supported() override { return isSupported; }
  bool permitted() override { return granted; }
  bool requestPermission() override {
    ++requests;
    granted = grantOnRequest;
    return granted;
  }
  base::Result<std::vector<ShareableWindow>> shareableWindows() override { return windows; }
  std::optional<int64_t> launchDateMs(int32_t pid) override {
    auto it = launched.find(pid);
    if (it == launched.end()) return std::nullopt;
    return it->second;
  }
  base::Result<RgbaImage> capture(const ShareableWindow&, int w, int h) override {
    captured.push_back({w, h});
    return RgbaImage{w, h, std::vector<uint8_t>(static_cast<size_t>(w * h * 4), 7)};
  }
};

class Operating : public ::testing::Test {
 public:
  TempDir tmp;
  ThreadWorkLoop loop;
  FakeScheduler scheduler;
  CountingAssertions power;
  FakeLoginItems login;
  FakeApps apps;
  FakeOpener opener;
  FakeCapture capture;
  RecordingPasteboard board;
  std::unique_ptr<Monitor> model;
  std::unique_ptr<Account> account;
  std::unique_ptr<Operations> ops;
  int accessChecks = 0;

  void SetUp() override {
    MonitorPlatform p = fakeMachine(scheduler, power, login, apps, opener, tmp.path());
    model = std::make_unique<Monitor>(tmp / "Resources", std::move(p));
    model->checkAccess = [this] { ++accessChecks; };
    AccountPlatform ap = testAccountPlatform(&loop, tmp / "data");
    account = std::make_unique<Account>(*model, std::move(ap));
    OperationsPlatform o;
    o.loop = &loop;
    o.capture = &capture;
    o.pasteboard = &board;
    ops = std::make_unique<Operations>(*model, *account, std::move(o));
    fs::create_directories(tmp / "home");
    m().home = tmp / "home";
    m().token = "session-token";
    a().pairing = Pairing{"http://127.0.0.1:1", "device-token", "mac"};
  }
  Monitor& m() { return *model; }
  Account& a() { return *account; }
  void settle() { ASSERT_TRUE(loop.drain()); }
};

// ---- workspace presets ----

TEST_F(Operating, PresetsSavedNewestFirstWithTrimmedUniqueNames) {
  m().selection.enabled = {Source::codex};
  ops->browseWorkspaces();
  ASSERT_TRUE(m().browsingWorkspaces) << m().error;
  m().workspaceName = "  Morning  ";
  ops->saveWorkspace();
  ASSERT_EQ(m().error, "");
  m().workspaceName = "Evening";
  ops->saveWorkspace();
  ASSERT_EQ(m().workspaces.size(), 2u);
  EXPECT_EQ(m().workspaces[0].name, "Evening");
  EXPECT_EQ(m().workspaces[1].name, "Morning");
  EXPECT_EQ(m().workspaceName, "");

  for (std::string clash : {"Morning", "MORNING", " evening"}) {
    m().workspaceName = clash;
    ops->saveWorkspace();
    EXPECT_EQ(m().error, kWorkspaceExistsText) << clash;
    EXPECT_EQ(m().workspaceName, clash);  // kept for another try
    EXPECT_EQ(m().workspaces.size(), 2u);
  }
  struct Case {
    std::string name;
    bool ok;
  } names[] = {{std::string(48, 'x'), true}, {std::string(49, 'y'), false}, {"", false}, {"   ", false},
               {"a\tb", false}, {"a\nb", false}, {std::string(48, 'z') + "  ", true}};
  for (const auto& c : names) {
    m().workspaceName = c.name;
    ops->saveWorkspace();
    EXPECT_EQ(m().error, c.ok ? "" : "请输入 1 到 48 个字符的工作区名称") << c.name;
  }
}

TEST_F(Operating, ASaveStartsFromTheFileAsItIsNow) {
  m().selection.enabled = {Source::codex};
  ops->browseWorkspaces();
  m().workspaceName = "One";
  ops->saveWorkspace();
  // Someone else writes the file meanwhile.
  auto other = LocalWorkspace::make("Other", m().selection);
  ASSERT_TRUE(other);
  auto onDisk = LocalWorkspace::load(*m().home);
  onDisk->insert(onDisk->begin(), *other);
  ASSERT_TRUE(LocalWorkspace::store(*onDisk, *m().home));
  m().workspaceName = "Two";
  ops->saveWorkspace();
  ASSERT_EQ(m().workspaces.size(), 3u);
  EXPECT_EQ(m().workspaces[0].name, "Two");
  EXPECT_EQ(m().workspaces[1].name, "Other");
  EXPECT_EQ(m().workspaces[2].name, "One");
}

TEST_F(Operating, ApplyAndRemove) {
  m().selection.enabled = {Source::codex, Source::claude};
  ops->browseWorkspaces();
  m().workspaceName = "Pair";
  ops->saveWorkspace();
  std::string id = m().workspaces[0].id;
  m().selection = Selection();
  m().selection.window = WindowGrant{"com.openai.codex", "1:2:3", "t", {}};
  Selection chosen = m().selection;
  ops->applyWorkspace(id);
  EXPECT_EQ(m().error, kRemoveWindowFirstText);
  EXPECT_EQ(m().selection, chosen);
  EXPECT_TRUE(m().browsingWorkspaces);

  ops->applyWorkspace("not-listed");  // nothing, not even a message
  EXPECT_EQ(m().error, kRemoveWindowFirstText);

  m().selection.window.reset();
  ops->applyWorkspace(id);
  EXPECT_EQ(m().error, "");
  EXPECT_TRUE(m().selection.has(Source::codex));
  EXPECT_TRUE(m().selection.has(Source::claude));
  EXPECT_FALSE(m().browsingWorkspaces);
  EXPECT_TRUE(m().workspaces.empty());
  EXPECT_EQ(accessChecks, 1);

  ops->browseWorkspaces();
  ops->removeWorkspace("unknown");
  EXPECT_EQ(m().workspaces.size(), 1u);
  ops->removeWorkspace(id);
  EXPECT_TRUE(m().workspaces.empty());
  EXPECT_TRUE(LocalWorkspace::load(*m().home)->empty());
}

TEST_F(Operating, ThePanelOpensOnlyForABoundIdleAccount) {
  struct Case {
    const char* what;
    std::function<void(Operating&)> knob;
  } cases[] = {
      {"no pairing", [](Operating& t) { t.a().pairing.reset(); }},
      {"sharing", [](Operating& t) { t.m().running = true; }},
      {"busy", [](Operating& t) { t.a().busy = true; }},
      {"no home", [](Operating& t) { t.m().home.reset(); }},
  };
  for (const auto& c : cases) {
    SetUp();
    c.knob(*this);
    ops->browseWorkspaces();
    EXPECT_FALSE(m().browsingWorkspaces) << c.what;
    EXPECT_EQ(m().error, "") << c.what;
  }
}

// ---- preview tunnels ----

std::string ticketsBody() {
  auto t = [](const char* id, const char* device, int port) {
    return std::string("{\"ticket\":\"") + id + "\",\"device\":\"" + device + "\",\"port\":" + std::to_string(port) +
           ",\"host\":\"localhost\",\"expiresAt\":\"2026-01-01T00:00:00Z\",\"idleSec\":3,\"inflight\":0}";
  };
  return "{\"tickets\":[" + t("ticket-8080", "mac", 8080) + "," + t("ticket-3000a", "mac", 3000) + "," +
         t("ticket-other", "ipad", 4000) + "," + t("ticket-3000b", "mac", 3000) + "," + t("ticket-5173", "mac", 5173) +
         "]}";
}

TunnelTicket ticket(std::string id) {
  TunnelTicket t;
  t.ticket = std::move(id);
  return t;
}

std::vector<std::string> ports(const std::vector<TunnelTicket>& list) {
  std::vector<std::string> out;
  for (const auto& t : list) out.push_back(t.ticket);
  return out;
}

TEST_F(Operating, TunnelsOfThisDeviceSortedByPort) {
  RelayStub stub({RelayStub::reply(200, ticketsBody()), RelayStub::reply(200, ticketsBody())});
  a().address = stub.address();
  ops->fetchTunnels();
  settle();
  EXPECT_EQ(ports(a().tunnels),
            (std::vector<std::string>{"ticket-3000a", "ticket-3000b", "ticket-5173", "ticket-8080"}));
  a().pairing.reset();  // not bound: every device's
  ops->fetchTunnels();
  settle();
  EXPECT_EQ(a().tunnels.size(), 5u);
  // Signed out: the list empties without asking.
  m().token.clear();
  ops->fetchTunnels();
  EXPECT_TRUE(a().tunnels.empty());
  EXPECT_EQ(stub.requests().size(), 2u);
  // A failing reload keeps what was listed.
  m().token = "session-token";
  a().tunnels = {ticket("ticket-kept1")};
  ops->fetchTunnels();
  settle();
  EXPECT_EQ(ports(a().tunnels), std::vector<std::string>{"ticket-kept1"});
}

TEST_F(Operating, CloseOneAndCloseAllStoppingAtAFailure) {
  RelayStub stub({RelayStub::reply(200, "{\"ok\":true}"), RelayStub::reply(200, "{\"ok\":true}"),
                  RelayStub::reply(500, "{\"error\":\"坏了\"}"), RelayStub::reply(200, "{\"ok\":true}")});
  a().address = stub.address();
  a().tunnels = {ticket("ticket-aaaa"), ticket("ticket-bbbb"), ticket("ticket-aaaa"),
                 ticket("ticket-cccc")};
  ops->closeTunnel("ticket-aaaa");
  settle();
  EXPECT_EQ(ports(a().tunnels), (std::vector<std::string>{"ticket-bbbb", "ticket-cccc"}));
  a().tunnels.push_back(ticket("ticket-dddd"));
  ops->closeAllTunnels();
  settle();
  EXPECT_EQ(m().error, "坏了");
  EXPECT_EQ(a().tunnels.size(), 3u);  // unchanged, the first one closed on the relay too
  auto reqs = stub.requests();
  ASSERT_EQ(reqs.size(), 3u);  // the third was never asked
  EXPECT_TRUE(reqs[1].starts_with("DELETE /api/tunnel/tickets/ticket-bbbb"));
  EXPECT_TRUE(reqs[2].starts_with("DELETE /api/tunnel/tickets/ticket-cccc"));

  // Signed out: nothing is asked.
  m().token.clear();
  ops->closeTunnel("ticket-bbbb");
  ops->closeAllTunnels();
  settle();
  EXPECT_EQ(stub.requests().size(), 3u);
}

TEST_F(Operating, MintCopiesTheLinkItBuiltThenReloads) {
  RelayStub stub({RelayStub::reply(200, "{\"ticket\":\"abcdefgh12\",\"path\":\"t/abcdefgh12/\",\"url\":"
                                        "\"https://elsewhere.example/t/abcdefgh12/\",\"expiresAt\":\"x\",\"idleSeconds\":900}"),
                  RelayStub::reply(200, ticketsBody()), RelayStub::reply(429, "{\"error\":\"预览请求过于频繁，请稍后再试\"}")});
  a().address = stub.address();
  ops->mintAndCopyTunnel(5173);
  settle();
  EXPECT_EQ(m().error, "");
  EXPECT_EQ(board.calls, (std::vector<std::string>{"clear", "set " + stub.address() + "/t/abcdefgh12/"}));
  EXPECT_EQ(a().tunnels.size(), 4u);
  EXPECT_FALSE(a().busy);
  ops->mintAndCopyTunnel(5173);
  settle();
  EXPECT_EQ(m().error, "预览请求过于频繁，请稍后再试");
  EXPECT_EQ(board.calls.size(), 2u);  // the pasteboard untouched
  // Not bound: nothing.
  a().pairing.reset();
  ops->mintAndCopyTunnel(5173);
  settle();
  EXPECT_EQ(stub.requests().size(), 3u);
}

// ---- window choice ----

ShareableWindow window(uint32_t number, std::string bundle, std::string title, int32_t pid = 41, Rect frame = {0, 0, 800, 600}) {
  ShareableWindow w;
  w.number = number;
  w.frame = frame;
  w.pid = pid;
  w.bundleID = std::move(bundle);
  w.appName = "Codex";
  w.title = std::move(title);
  return w;
}

TEST_F(Operating, ChooseWindowOffersTheVisualAppsNormalWindows) {
  capture.launched = {{41, 1700000000123}};
  auto menu = window(3, "com.openai.codex", "Menu");
  menu.layer = 25;
  auto tiny = window(4, "com.openai.codex", "Dot", 41, {0, 0, 1, 50});
  auto orphan = window(5, "com.openai.codex", "Orphan");
  orphan.hasOwner = false;
  capture.windows = {window(1, "com.openai.codex", "Chat"), menu, tiny, orphan,
                     window(6, "com.anthropic.claudefordesktop", "Claude"), window(2, "com.openai.codex", "")};
  // Only the folder and the terminal: no app windows to offer.
  m().selection.enabled = {Source::files, Source::term};
  ops->chooseWindow();
  settle();
  EXPECT_EQ(m().error, kNoQualifyingWindowText);
  EXPECT_TRUE(m().choices.empty());
  EXPECT_FALSE(m().choosing);

  m().selection.enabled = {Source::codex};
  ops->chooseWindow();
  settle();
  EXPECT_EQ(m().error, "");
  ASSERT_EQ(m().choices.size(), 2u);
  EXPECT_EQ(m().choices[0], (WindowGrant{"com.openai.codex", "41:1:1700000000123", "Codex · Chat  #1", {}}));
  EXPECT_EQ(m().choices[1], (WindowGrant{"com.openai.codex", "41:2:1700000000123", "Codex ·   #2", {}}));
  EXPECT_TRUE(m().choosing);
}

TEST_F(Operating, ChooseWindowPermissionAndSystem) {
  m().selection.enabled = {Source::codex};
  capture.granted = false;
  ops->chooseWindow();
  settle();
  EXPECT_EQ(m().error, kScreenRecordingDeniedText);
  EXPECT_EQ(capture.requests, 1);
  capture.isSupported = false;
  ops->chooseWindow();
  settle();
  EXPECT_EQ(m().error, kWindowNeedsNewerSystemText);
}

TEST_F(Operating, ChooseRegionFindsTheSameLaunchAndSizesTheSnapshot) {
  m().selection.enabled = {Source::codex};
  ops->chooseRegion();
  settle();
  EXPECT_EQ(m().error, kChooseWindowFirstText);

  capture.launched = {{41, 1000}};
  capture.windows = {window(9, "com.openai.codex", "Wide", 41, {10, 20, 3000, 1000})};
  m().selection.window = WindowGrant{"com.openai.codex", "41:9:1000", "Codex · Wide  #9", {}};
  ops->chooseRegion();
  settle();
  ASSERT_EQ(m().error, "");
  ASSERT_TRUE(m().cropping);
  EXPECT_EQ(m().cropping->width, 3000);
  EXPECT_EQ(m().cropping->height, 1000);
  EXPECT_EQ(m().cropping->grant.id, "41:9:1000");
  EXPECT_EQ(capture.captured, (std::vector<PixelSize>{{1500, 500}}));

  // The app restarted under the same pid and window number: its launch time differs.
  capture.launched = {{41, 2000}};
  ops->chooseRegion();
  settle();
  EXPECT_EQ(m().error, kWindowChangedText);
  EXPECT_EQ(m().cropping->grant.id, "41:9:1000");  // the sheet's source is kept
}

TEST(WindowChoice, SnapshotSizes) {
  struct Case {
    double w, h;
    PixelSize want;
  } cases[] = {
      {3000, 1000, {1500, 500}}, {400, 300, {800, 600}}, {1500, 10, {1500, 10}}, {0.5, 0.5, {1, 1}},
      {2999.9, 0.2, {1500, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(snapshotPixels(c.w, c.h), c.want) << c.w << "x" << c.h;
}

TEST(WindowChoice, CropStrings) {
  EXPECT_EQ(cropString(1200, 800, 0.0, 0.0, 1.0, 1.0), "1200,800,0.0,0.0,1.0,1.0");
  struct Case {
    double v;
    const char* want;
  } cases[] = {{0.25, "0.25"}, {1, "1.0"}, {1.0 / 3, "0.3333333333333333"}, {5e-05, "5e-05"}, {0.0001, "0.0001"},
               {0.00012, "0.00012"}, {1.5e-07, "1.5e-07"}, {-0.5, "-0.5"}, {0.1 + 0.2, "0.30000000000000004"}};
  for (const auto& c : cases) EXPECT_EQ(shortestDouble(c.v), c.want) << c.v;
}

TEST(WindowChoice, ARegionIsSavedOnlyForTheSnapshottedWindow) {
  WindowGrant g{"com.openai.codex", "41:9:1000", "Codex · Chat  #9", {}};
  CropSource source{g, {}, 1200, 800};
  Selection sel;
  sel.window = g;
  EXPECT_TRUE(saveRegion(sel, source, Rect{0, 0, 1, 1}));
  EXPECT_EQ(sel.window->crop, "1200,800,0.0,0.0,1.0,1.0");
  EXPECT_TRUE(sel.pictureOnly);
  EXPECT_TRUE(saveRegion(sel, source, Rect{0.25, 0.5, 0.5, 0.25}));
  EXPECT_EQ(sel.window->crop, "1200,800,0.25,0.5,0.75,0.75");
  EXPECT_TRUE(saveRegion(sel, source, std::nullopt));  // the whole window
  EXPECT_EQ(sel.window->crop, std::nullopt);

  // The app restarted meanwhile and another window was picked: nothing is saved.
  sel.window = WindowGrant{"com.openai.codex", "41:9:2000", "Codex · Chat  #9", {}};
  Selection before = sel;
  EXPECT_FALSE(saveRegion(sel, source, Rect{0, 0, 0.5, 0.5}));
  EXPECT_EQ(sel, before);
  sel.window.reset();
  EXPECT_FALSE(saveRegion(sel, source, Rect{0, 0, 0.5, 0.5}));
}

}  // namespace
}  // namespace kelvane
