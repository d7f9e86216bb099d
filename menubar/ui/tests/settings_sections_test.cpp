// The access and preview sections of the settings page: their rows, rules and controls on
// the fake model, with the clipboard, the browser and the file manager recorded and timers on
// a fake clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>

#include "menubar/ui/present/fake_model.h"
#include "menubar/ui/present/settings_access.h"
#include "menubar/ui/present/settings_preview.h"
#include "menubar/ui/tests/views_testing.h"

namespace kelvane {
namespace {

namespace json = base::json;
using namespace std::chrono_literals;

using RecordingDesktop = testing::FakeDesktop;

// A fake model on a fixture with a recording desktop.
struct Section {
  FakeModel model;
  RecordingDesktop desktop;
  ViewState view;
  explicit Section(std::string_view fixture) {
    auto r = model.parseInto(fixture);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    view.desktop = &desktop;
  }
  void act(std::string_view control, json::Value arg = {}) { kelvane::act(model, view, control, arg); }
  json::Object tree(std::string_view key) {
    return presentWindow(model.state, view, ColorScheme::light).at(key).as_object();
  }
};

// ---- access ----

TEST(AccessSettings, RowsFromTheSnapshot) {
  struct Case {
    bool ax, conflict;
    const char* status;
    CraftTone tone;
    const char* button;
    AccessAction action;
  } cases[] = {
      {true, false, "已开启", CraftTone::good, "授权", AccessAction::requestAccess},
      {true, true, "已开启", CraftTone::warn, "前往设置", AccessAction::openAccessibilitySettings},
      {false, true, "需重新添加", CraftTone::warn, "前往设置", AccessAction::openAccessibilitySettings},
      {false, false, "未开启", CraftTone::warn, "授权", AccessAction::requestAccess},
  };
  for (const auto& c : cases) {
    DoctorSnapshot d;
    d.accessibilityOK = c.ax;
    d.signatureConflict = c.conflict;
    auto rows = accessRows(d, false);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (AccessRow{"accessibility", "辅助功能权限", c.status, c.tone, c.button, c.action, true}))
        << c.ax << c.conflict;
  }
  // Screen Recording: not granted is muted, not a warning; its button always opens the pane.
  DoctorSnapshot d;
  EXPECT_EQ(accessRows(d, false)[1], (AccessRow{"screenCapture", "屏幕录制权限", "按需开启", CraftTone::muted, "前往设置",
                                                AccessAction::openScreenCaptureSettings, true}));
  d.screenCaptureOK = true;
  EXPECT_EQ(accessRows(d, false)[1].status, "已开启");
  EXPECT_EQ(accessRows(d, false)[1].tone, CraftTone::good);

  // The server row from the relay's health, and its button while a check runs.
  struct Server {
    std::optional<RelayHealth> health;
    bool running;
    AccessRow want;
  } servers[] = {
      {std::nullopt, false, {"server", "服务器连接", "未检测", CraftTone::muted, "检测", AccessAction::runDoctorCheck, true}},
      {std::nullopt, true, {"server", "服务器连接", "未检测", CraftTone::muted, "检测中…", AccessAction::runDoctorCheck, false}},
      {RelayHealth{true, "relay", 42, {}}, false,
       {"server", "服务器连接", "正常 · 42ms", CraftTone::good, "检测", AccessAction::runDoctorCheck, true}},
      {RelayHealth{false, "", 0, "timeout"}, false,
       {"server", "服务器连接", "不可达", CraftTone::bad, "检测", AccessAction::runDoctorCheck, true}},
  };
  for (const auto& s : servers) {
    DoctorSnapshot snap;
    snap.relayHealth = s.health;
    EXPECT_EQ(accessRows(snap, s.running)[2], s.want) << s.want.status << s.running;
  }
}

TEST(AccessSettings, ButtonsCallTheirOperations) {
  const std::string resources = R"("resources":"/opt/Kelvane.app/Contents/Resources")";
  struct Case {
    std::string fixture;
    const char* row;
    std::vector<std::string> calls;
    std::vector<std::string> opened;
  } cases[] = {
      // Not granted, no stale grant: the prompt, then a check.
      {R"({"doctor":{},)" + resources + "}", "accessibility", {"requestAccessForDoctor", "runDoctorCheck"}, {}},
      // Granted: the button still reads 授权 and only rechecks trust: no prompt, no check.
      {R"({"accessibilityReady":true,"doctor":{"accessibilityOK":true},)" + resources + "}", "accessibility",
       {"requestAccessForDoctor"}, {}},
      // A stale grant of an older signature: the pane, never the prompt.
      {R"({"doctor":{"signatureConflict":true},)" + resources + "}", "accessibility", {},
       {"file:///opt/Kelvane.app/Contents/Resources/help/access.html#accessibility"}},
      {R"({"doctor":{},)" + resources + "}", "screenCapture", {},
       {"file:///opt/Kelvane.app/Contents/Resources/help/access.html#screen-capture"}},
      // Without a resources folder there is no page to open.
      {R"({"doctor":{}})", "screenCapture", {}, {}},
      {R"({"doctor":{}})", "server", {"runDoctorCheck"}, {}},
      // While a check runs the server button is disabled.
      {R"({"doctorRunning":true})", "server", {}, {}},
      {R"({"doctor":{}})", "nope", {}, {}},
  };
  for (const auto& c : cases) {
    Section s(c.fixture);
    s.act("access.row", json::String(c.row));
    EXPECT_EQ(s.model.calls, c.calls) << c.fixture << " " << c.row;
    EXPECT_EQ(s.desktop.opened, c.opened) << c.fixture << " " << c.row;
  }
  // The prompt's answer is published, and the requested flag set.
  Section s(R"({"doctor":{},"promptAnswer":true})");
  s.act("access.row", json::String("accessibility"));
  EXPECT_TRUE(s.model.state.accessibilityReady);
  EXPECT_TRUE(s.model.state.requestedAccess);
}

TEST(AccessSettings, OpeningTheSectionChecksOnceUntilAnswered) {
  // Before any check: "未检测", and opening the section starts one.
  Section s(R"({"doctor":{}})");
  auto row = [&] { return s.tree("access").at("rows").as_array()[2].as_object(); };
  EXPECT_EQ(row().at("pill").as_object().at("text").as_string(), "未检测");
  EXPECT_EQ(row().at("pill").as_object().at("tone").as_string(), "muted");
  s.act("access.appear");
  EXPECT_TRUE(s.model.state.doctorRunning);
  EXPECT_EQ(row().at("button").as_string(), "检测中…");
  EXPECT_FALSE(row().at("buttonEnabled").as_bool());
  // The page's own appear rule at the same time: the running check is left alone.
  s.act("access.appear");
  EXPECT_TRUE(s.model.state.doctorRunning);
  EXPECT_FALSE(s.model.state.doctor.checkedAtMs);

  // A check that finishes publishes the snapshot; coming back later starts none.
  Section t(R"({"doctor":{},"doctorAnswer":{"accessibilityOK":true,"screenCaptureOK":true,
                "relayHealth":{"ok":true,"rttMs":42}}})");
  t.act("access.appear");
  EXPECT_EQ(t.model.calls, std::vector<std::string>{"runDoctorCheck"});
  auto rows = t.tree("access").at("rows").as_array();
  EXPECT_EQ(rows[2].at("pill").as_object().at("text").as_string(), "正常 · 42ms");
  EXPECT_EQ(rows[2].at("button").as_string(), "检测");
  t.act("access.appear");
  EXPECT_EQ(t.model.calls, std::vector<std::string>{"runDoctorCheck"});
}

TEST(AccessSettings, CopyMarkGoesAfterTheFirstPressAndRevealShowsTheBundle) {
  Section s(R"({"address":"https://relay.example/k","doctor":{"accessibilityOK":true},
                "resources":"/opt/Kelvane.app/Contents/Resources"})");
  auto title = [&] { return std::string(s.tree("access").at("copyTitle").as_string()); };
  EXPECT_EQ(title(), "复制诊断信息");
  s.act("access.copy");
  EXPECT_EQ(title(), "已复制诊断信息");
  s.desktop.advance(600ms);
  s.act("access.copy");  // a second press within a second
  s.desktop.advance(1199ms);
  EXPECT_EQ(title(), "已复制诊断信息");
  s.desktop.advance(1ms);  // 1.8 s after the first press
  EXPECT_EQ(title(), "复制诊断信息");
  EXPECT_EQ(s.model.calls, (std::vector<std::string>{"copyDiagnosticReport", "copyDiagnosticReport"}));
  // The summary carries the relay's host only.
  EXPECT_NE(s.model.pasteboard.find("relay.example"), std::string::npos);
  EXPECT_EQ(s.model.pasteboard.find("https://relay.example/k"), std::string::npos);
  // The second press's own delay ends later and changes nothing.
  s.desktop.advance(600ms);
  EXPECT_EQ(title(), "复制诊断信息");

  s.act("access.reveal");
  EXPECT_EQ(s.desktop.shown, std::vector<std::string>{"/opt/Kelvane.app"});
}

TEST(AccessSettings, HelpLinkAndBundlePaths) {
  EXPECT_EQ(systemSettingsURL(kAccessibilityAnchor, "/home/bob/My Apps/K#1.app/Contents/Resources/"),
            "file:///home/bob/My%20Apps/K%231.app/Contents/Resources/help/access.html#accessibility");
  EXPECT_EQ(systemSettingsURL(kScreenCaptureAnchor, "/a/Contents/Resources"),
            "file:///a/Contents/Resources/help/access.html#screen-capture");
  EXPECT_EQ(systemSettingsURL(kAccessibilityAnchor, ""), "");
  EXPECT_EQ(applicationBundlePath("/opt/Kelvane.app/Contents/Resources/"), "/opt/Kelvane.app");
  EXPECT_EQ(applicationBundlePath("/opt/Kelvane.app/Contents/Resources"), "/opt/Kelvane.app");
  EXPECT_EQ(applicationBundlePath(""), "");
}

// ---- preview ----

TEST(PreviewSettings, PortText) {
  struct Case {
    const char* text;
    std::optional<int64_t> port;
  } cases[] = {
      {" 8080\n", 8080},
      {"+8080", 8080},
      {"\t+8080 \r\n", 8080},
      {"\u30008080\u3000", 8080},  // ideographic spaces are white space too
      {"80", 80},
      {"-1", -1},
      {"70000", 70000},
      {"-0", 0},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"+9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"  \n", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"--5", std::nullopt},
      {"++5", std::nullopt},
      {"80a", std::nullopt},
      {"80 80", std::nullopt},
      {"0x50", std::nullopt},
      {"8080.0", std::nullopt},
      {"1e3", std::nullopt},
      {"\xef\xbc\x98\xef\xbc\x90", std::nullopt},  // full-width digits
      {"٨٠", std::nullopt},                        // Arabic-Indic digits
  };
  for (const auto& c : cases) EXPECT_EQ(parsePortText(c.text), c.port) << "[" << c.text << "]";
}

TEST(PreviewSettings, CreateReachesTheModelOrTheBanner) {
  const char* running = R"({"running":true,"online":true,"pairing":{"device":"studio"},"address":"https://r.example"})";
  struct Case {
    const char* text;
    std::vector<std::string> calls;
    std::string error;
  } cases[] = {
      {" 8080\n", {"mintAndCopyTunnel(8080)"}, ""},
      {"+8080", {"mintAndCopyTunnel(8080)"}, ""},
      {"", {}, "请输入有效端口号"},
      {"80a", {}, "请输入有效端口号"},
      {"99999999999999999999", {}, "请输入有效端口号"},
      // Out of range: the model (the relay client) refuses it.
      {"80", {"mintAndCopyTunnel(80)"}, "端口须在 1024 到 65535 之间"},
      {"-1", {"mintAndCopyTunnel(-1)"}, "端口须在 1024 到 65535 之间"},
      {"70000", {"mintAndCopyTunnel(70000)"}, "端口须在 1024 到 65535 之间"},
  };
  for (const auto& c : cases) {
    Section s(running);
    s.act("preview.port", json::String(c.text));
    s.act("preview.create");
    EXPECT_EQ(s.model.calls, c.calls) << c.text;
    EXPECT_EQ(s.model.state.error, c.error) << c.text;
    EXPECT_EQ(s.view.newTunnelPort, c.text);  // the field keeps its text
  }
  // A made link goes on the clipboard and into the list, by port.
  Section s(R"({"running":true,"online":true,"pairing":{"device":"studio"},"address":"https://r.example",
                "tunnels":[{"ticket":"aaaaaaaa01","device":"studio","port":9000}]})");
  EXPECT_EQ(s.view.newTunnelPort, "5173");
  s.act("preview.create");
  ASSERT_EQ(s.model.state.tunnels.size(), 2u);
  EXPECT_EQ(s.model.state.tunnels[0].port, 5173);
  EXPECT_EQ(s.model.pasteboard, "https://r.example/t/" + s.model.state.tunnels[0].ticket + "/");
  EXPECT_FALSE(s.view.copiedTicketID);  // the new ticket gets no mark

  // Privacy pause: the button is disabled and does nothing; the field still edits.
  Section p(R"({"running":true,"online":true,"pairing":{},"privacyPaused":true})");
  auto tree = p.tree("preview");
  EXPECT_TRUE(tree.at("portRowShown").as_bool());
  EXPECT_FALSE(tree.at("createEnabled").as_bool());
  p.act("preview.port", json::String("3000"));
  p.act("preview.create");
  EXPECT_TRUE(p.model.calls.empty());
  EXPECT_EQ(p.tree("preview").at("port").as_string(), "3000");
}

TEST(PreviewSettings, BlockedRuleSwitchAndPortRow) {
  const char* crop = R"({"bundle":"com.openai.codex","id":"1:2:3","title":"Codex","crop":"1200,800,0.1,0.1,0.9,0.9"})";
  const char* whole = R"({"bundle":"com.openai.codex","id":"1:2:3","title":"Codex"})";
  auto sel = [](std::string window, bool pictureOnly, bool tunnel) {
    return std::string(R"({"enabled":["Codex"],"pictureOnly":)") + (pictureOnly ? "true" : "false") +
           R"(,"tunnelEnabled":)" + (tunnel ? "true" : "false") + (window.empty() ? "" : ",\"window\":" + window) + "}";
  };
  struct Case {
    std::string fixture;
    bool blocked, portRow;
    const char* header;
    bool switchOn;
  } cases[] = {
      {R"({"selection":)" + sel("", false, true) + "}", false, false, "toggle", true},
      {R"({"selection":)" + sel("", false, false) + "}", false, false, "toggle", false},
      // A cropped window while stopped: the switch shows off and is disabled.
      {R"({"selection":)" + sel(crop, false, true) + "}", true, false, "toggle", false},
      {R"({"selection":)" + sel(whole, true, true) + "}", true, false, "toggle", false},
      {R"({"selection":)" + sel(whole, false, true) + "}", false, false, "toggle", true},
      // Running: the port row needs online, not blocked and the switch on.
      {R"({"running":true,"online":true,"selection":)" + sel("", false, true) + "}", false, true, "none", true},
      {R"({"running":true,"online":false,"selection":)" + sel("", false, true) + "}", false, false, "none", true},
      {R"({"running":true,"online":true,"selection":)" + sel("", false, false) + "}", false, false, "none", false},
      // A running share of a cropped window hides the row though tunnelEnabled is true.
      {R"({"running":true,"online":true,"selection":)" + sel("", false, true) + R"(,"sessionScope":)" +
           sel(crop, false, true) + "}",
       true, false, "none", false},
      {R"({"running":true,"online":true,"tunnels":[{"ticket":"aaaaaaaa01","device":"d","port":3000}],"selection":)" +
           sel("", false, true) + "}",
       false, true, "closeAll", true},
      // Tickets while stopped: the switch, not 全部关闭.
      {R"({"tunnels":[{"ticket":"aaaaaaaa01","device":"d","port":3000}],"selection":)" + sel("", false, true) + "}",
       false, false, "toggle", true},
  };
  for (const auto& c : cases) {
    Section s(c.fixture);
    EXPECT_EQ(previewsBlocked(s.model.state), c.blocked) << c.fixture;
    auto tree = s.tree("preview");
    EXPECT_EQ(tree.at("portRowShown").as_bool(), c.portRow) << c.fixture;
    EXPECT_EQ(tree.at("header").as_string(), c.header) << c.fixture;
    EXPECT_EQ(tree.at("switchOn").as_bool(), c.switchOn) << c.fixture;
    EXPECT_EQ(tree.at("switchEnabled").as_bool(), !c.blocked) << c.fixture;
    // The switch writes only where it is shown and enabled; 全部关闭 only where it is shown.
    bool before = s.model.state.selection.tunnelEnabled;
    s.act("preview.switch", !before);
    bool writable = std::string(c.header) == "toggle" && !c.blocked;
    EXPECT_EQ(s.model.state.selection.tunnelEnabled, writable ? !before : before) << c.fixture;
    s.act("preview.closeAll");
    EXPECT_EQ(s.model.calls, std::string(c.header) == "closeAll" ? std::vector<std::string>{"closeAllTunnels"}
                                                                   : std::vector<std::string>{})
        << c.fixture;
  }
}

TEST(PreviewSettings, TicketRowsCopyAndClose) {
  Section s(R"({"address":"https://r.example","pairing":{"device":"studio"},
                "tunnels":[{"ticket":"bbbbbbbb02","device":"studio","port":8080},
                           {"ticket":"aaaaaaaa01","device":"studio","port":3000}]})");
  auto rows = [&] { return s.tree("preview").at("tickets").as_array(); };
  ASSERT_EQ(rows().size(), 2u);
  EXPECT_EQ(rows()[0].at("port").as_string(), ":3000");  // by port
  EXPECT_EQ(rows()[0].at("device").as_string(), "studio");
  auto title = [&](size_t i) { return std::string(rows()[i].at("copyTitle").as_string()); };
  // Two tickets within 1.8 s: the mark moves to the second and goes 1.8 s after it.
  s.act("preview.copy", json::String("aaaaaaaa01"));
  EXPECT_EQ(title(0), "已复制");
  s.desktop.advance(1000ms);
  s.act("preview.copy", json::String("bbbbbbbb02"));
  EXPECT_EQ(title(0), "复制链接");
  EXPECT_EQ(title(1), "已复制");
  s.desktop.advance(800ms);  // the first copy's delay ends: it finds another ticket and leaves it
  EXPECT_EQ(title(1), "已复制");
  s.desktop.advance(999ms);
  EXPECT_EQ(title(1), "已复制");
  s.desktop.advance(1ms);
  EXPECT_EQ(title(1), "复制链接");
  EXPECT_EQ(s.desktop.copied, (std::vector<std::string>{"https://r.example/t/aaaaaaaa01/", "https://r.example/t/bbbbbbbb02/"}));
  // The same ticket twice: the mark lives 1.8 s after the last copy.
  s.act("preview.copy", json::String("aaaaaaaa01"));
  s.desktop.advance(1000ms);
  s.act("preview.copy", json::String("aaaaaaaa01"));
  s.desktop.advance(1000ms);
  EXPECT_EQ(title(0), "已复制");
  s.desktop.advance(800ms);
  EXPECT_EQ(title(0), "复制链接");
  // A ticket that is not listed is neither copied nor closed.
  s.act("preview.copy", json::String("zzzzzzzz99"));
  s.act("preview.close", json::String("zzzzzzzz99"));
  EXPECT_EQ(s.desktop.copied.size(), 4u);
  EXPECT_TRUE(s.model.calls.empty());
  s.act("preview.close", json::String("aaaaaaaa01"));
  EXPECT_EQ(s.model.calls, std::vector<std::string>{"closeTunnel(aaaaaaaa01)"});
  EXPECT_EQ(rows().size(), 1u);
}

TEST(PreviewSettings, AuditLogRowsTonesAndClearing) {
  std::string events = "[";
  for (int i = 0; i < 25; ++i) {
    if (i) events += ",";
    // Newest first, one minute apart.
    events += R"({"id":"e)" + std::to_string(i) + R"(","time":"2026-01-01T08:)" + (59 - i < 10 ? "0" : "") +
              std::to_string(59 - i) + R"(:00Z","app":"codex","action":"send","outcome":"ok"})";
  }
  events += "]";
  Section s(R"({"auditEvents":)" + events + "}");
  auto log = s.tree("preview").at("log").as_array();
  ASSERT_EQ(log.size(), 20u);
  EXPECT_EQ(log[0].at("id").as_string(), "e0");
  EXPECT_EQ(log[19].at("id").as_string(), "e19");
  int dividers = 0;
  for (const auto& r : log) dividers += r.at("divider").as_bool();
  EXPECT_EQ(dividers, 19);
  EXPECT_FALSE(log[19].at("divider").as_bool());
  EXPECT_EQ(log[0].at("app").as_string(), "Codex");
  EXPECT_EQ(log[0].at("action").as_string(), "发送消息");
  EXPECT_TRUE(s.tree("preview").at("clearShown").as_bool());
  s.act("preview.clear");
  EXPECT_EQ(s.model.calls, std::vector<std::string>{"clearAuditEvents"});
  EXPECT_TRUE(s.tree("preview").at("log").as_array().empty());
  EXPECT_FALSE(s.tree("preview").at("clearShown").as_bool());
  s.act("preview.clear");  // nothing left to clear: the button is gone
  EXPECT_EQ(s.model.calls.size(), 1u);

  struct Tone {
    const char* outcome;
    CraftTone tone;
    const char* label;
  } tones[] = {
      {"paused", CraftTone::warn, "隐私拦截"}, {"refused", CraftTone::bad, "已拒绝"},
      {"failed", CraftTone::bad, "执行失败"},  {"ok", CraftTone::good, "已执行"},
      {"confirmed", CraftTone::good, "已执行"}, {"later", CraftTone::good, "待核对"},
  };
  for (const auto& t : tones) {
    AuditEntry e{"x", {}, "term", "term", t.outcome};
    EXPECT_EQ(auditTone(e), t.tone) << t.outcome;
    EXPECT_EQ(e.outcomeLabel(), t.label) << t.outcome;
  }
  // A filter other than all keeps its category before the cut to 20.
  std::vector<AuditEntry> list;
  for (int i = 0; i < 30; ++i) list.push_back({std::to_string(i), {}, "codex", i % 2 ? "attach" : "send", "ok"});
  auto media = shownAuditEntries(list, AuditCategory::media);
  ASSERT_EQ(media.size(), 15u);
  EXPECT_EQ(media[0]->id, "1");
  EXPECT_EQ(shownAuditEntries(list, AuditCategory::all).size(), 20u);
}

TEST(PreviewSettings, LogTimesAreLocal) {
  const char* was = std::getenv("TZ");
  std::string saved = was ? was : "";
  ::setenv("TZ", "CST-8", 1);
  ::tzset();
  base::SysTime t;
  ASSERT_TRUE(base::parseRFC3339("2026-01-01T16:05:09.900Z", t));
  EXPECT_EQ(auditTime(t), "00:05:09");
  if (was) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace kelvane
