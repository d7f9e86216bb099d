// A picture attached from the phone through orvik up and the stand-in probe: staged with
// POST /api/media/upload, attached with POST /api/act on the Codex composer, pulled once by the
// agent, checked by its digest, cleaned to a PNG and pasted; and the Mac clipboard's preview
// through the fetch route.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/e2e.h"
#include "base/json.h"
#include "base/lines.h"
#include "base/testing.h"
#include "base/utf8.h"
#include "media/image_normalize.h"
#include "media/image_testing.h"
#include "tests/codex_up.h"

namespace {

namespace json = base::json;
using base::e2e::eventually;
using base::testing::TempDir;

// orvik up on the idle Codex window, shared whole (its tree carries no window scope): the
// committed scenario of the README's attach example, with the test's rules.
class AttachUp {
 public:
  // Waits for the composer's version unless the sharing mode hides the controls.
  void start(const std::vector<std::string>& ruleTexts, const std::vector<std::string>& env = {},
             bool controls = true) {
    const std::string src = ORVIK_TEST_SOURCE_DIR;
    std::ifstream in(src + "/testdata/probe/codex-attach.json");
    // A missing file leaves the stream empty, so the failure shows up at the parse check below,
    // not here.
    std::stringstream text;
    text << in.rdbuf();
    auto committed = json::parse(text.str());
    // A fatal assertion in a helper only returns from that helper, so callers wrap start() in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    ASSERT_TRUE(committed && committed->is_object());
    json::Object scenario = committed->get_object();
    // Replaces any rules the committed scenario holds; an empty list therefore runs the scenario
    // with no rules at all.
    scenario["rules"] = tests::scenarioRules(ruleTexts);
    const std::string scenarioPath = tmp / "scenario.json";
    log = tmp / "probe.jsonl";
    std::ofstream(scenarioPath) << json::encode(scenario);
    // TMPDIR points inside the test's own folder, which is what lets tempLeft() see a picture file
    // that was not removed.
    std::vector<std::string> childEnv{"ORVIK_PROBE_SCENARIO=" + scenarioPath, "ORVIK_PROBE_LOG=" + log,
                                      "TMPDIR=" + std::string(tmp / "tmp")};
    std::filesystem::create_directories(tmp / "tmp");
    childEnv.insert(childEnv.end(), env.begin(), env.end());
    ASSERT_TRUE(up.start("com.openai.codex", tmp / "home", tmp / "data", childEnv, {"-packs", src + "/testdata/packs"}));
    // Each poll overwrites atoms, so the text that ended the wait stays behind for attach() to
    // read the rev and context from. With controls false no draft rev is waited for, and the Mac's
    // online status is enough.
    ASSERT_TRUE(eventually([&] {
      atoms = up.atoms();
      return controls ? !tests::codexAttr(atoms, "draft", "rev").empty() : atoms.find("@mac/_/status text online") != std::string::npos;
    })) << atoms;
  }
  // The phone's upload of a picture for this Mac: the relay's answer.
  base::e2e::HttpReply stage(const std::string& bytes) {
    // The body is the raw picture, not a form; device and file name travel in headers.
    return base::e2e::http(up.port(), "POST", "/api/media/upload", bytes,
                           {{"Authorization", "Bearer " + up.token()}, {"X-Kelvane-Device", "mac"},
                            {"X-Kelvane-Filename", "photo.jpg"}});
  }
  // The phone's attach job on the composer it saw.
  base::e2e::HttpReply attach(const std::string& arg) {
    // The rev and context come from the atoms saved by start() and are not fetched again, so a
    // second attach in the same test repeats the first one's values.
    json::Object body;
    body.emplace("addr", "mac/codex/draft");
    body.emplace("verb", "attach");
    body.emplace("arg", arg);
    body.emplace("rev", tests::codexAttr(atoms, "draft", "rev"));
    body.emplace("item", tests::codexAttr(atoms, "draft", "context"));
    return up.call("POST", "/api/act", json::encode(body));
  }
  // A folder that does not exist counts as nothing left; the exists check must come first because
  // is_empty throws on a missing path.
  bool tempLeft() const {
    return std::filesystem::exists(tmp / "tmp") && !std::filesystem::is_empty(tmp / "tmp");
  }

  // Declared before the process on purpose of order: members are destroyed in reverse, so up goes
  // first and the folder with its scenario and log goes last.
  TempDir tmp;
  std::string log, atoms;
  tests::UpProcess up;
};

// Nothing is checked here, so a test can pair a real ticket id with a digest that does not belong
// to it.
std::string uploadArg(const std::string& id, const std::string& digest) {
  json::Object o;
  o.emplace("source", "upload");
  o.emplace("id", id);
  o.emplace("sha256", digest);
  o.emplace("name", "photo.jpg");
  return json::encode(o);
}

TEST(AttachE2E, AnUploadedPhotoIsPastedIntoTheComposerOnce) {
  AttachUp mac;
  ASSERT_NO_FATAL_FAILURE(mac.start({}));
  // Larger than the 2560 limit, so the paste has to be scaled down and the sizes below prove that
  // it was.
  const std::string photo = media::testing::encodeJpeg(3000, 2000);
  auto staged = mac.stage(photo);
  ASSERT_EQ(staged.status, 200) << staged.body;
  const std::string id = base::e2e::jsonField(staged.body, "id");
  // The relay's digest covers the bytes as uploaded; the digest of the pasted PNG further down is
  // a different one.
  EXPECT_EQ(base::e2e::jsonField(staged.body, "sha256"), base::sha256Hex(photo));

  auto r = mac.attach(uploadArg(id, base::sha256Hex(photo)));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(base::e2e::jsonField(r.body, "outcome"), "confirmed") << r.body;
  EXPECT_EQ(base::e2e::jsonField(r.body, "detail"), "已贴入输入框") << r.body;
  // The composer got the clean PNG within 2560 px, from a private file since removed.
  auto pasted = tests::probeLogged(mac.log, "pasted");
  // Fatal, because pasted[0] is read next.
  ASSERT_EQ(pasted.size(), 1u);
  // The expected digest comes from running the same normalizer on the same photo, so this
  // comparison holds only while equal input gives byte-identical PNG output.
  auto clean = media::normalizeImageToPNG(photo);
  ASSERT_TRUE(clean);
  EXPECT_EQ(json::getString(pasted[0], "sha256").value(), base::sha256Hex(*clean));
  EXPECT_EQ(json::getInt(pasted[0], "width").value(), 2560);
  // 2000 × 2560 / 3000 is 1706.67 and the fraction is dropped.
  EXPECT_EQ(json::getInt(pasted[0], "height").value(), 1706);
  // Octal: the owner may read and write, nobody else has access.
  EXPECT_EQ(json::getInt(pasted[0], "mode").value(), 0600);
  auto requests = tests::probeLogged(mac.log, "pasteImage");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(json::getString(requests[0], "imagePath").value().starts_with(std::string(mac.tmp / "tmp/kelvane-attach-")));
  // Checked after the act has answered, so the agent must have removed its file by then.
  EXPECT_FALSE(mac.tempLeft());

  // The pasted picture joins the conversation's visuals as a JPEG within 1280 px.
  auto index = mac.up.call("GET", "/api/fetch/mac/codex/visuals");
  ASSERT_EQ(index.status, 200) << index.body;
  auto parsed = json::parse(index.body);
  ASSERT_TRUE(parsed && parsed->is_object()) << index.body;
  // Stays null unless an item has the source "pasted"; with several such items the last one wins.
  // It points into parsed, which must outlive it.
  const json::Object* ring = nullptr;
  if (auto* list = parsed->get_object().if_contains("items"); list && list->is_array())
    for (const auto& v : list->get_array())
      if (v.is_object() && json::getString(v.get_object(), "source").value_or("") == "pasted") ring = &v.get_object();
  ASSERT_NE(ring, nullptr) << index.body;
  EXPECT_EQ(json::getString(*ring, "kind").value_or(""), "image");
  EXPECT_EQ(json::getInt(*ring, "width").value_or(0), 1280);
  // Halving 2560 × 1706 gives 1280 × 853.
  EXPECT_EQ(json::getInt(*ring, "height").value_or(0), 853);
  auto picture = mac.up.call("GET", "/api/fetch/mac/codex/visual?w=0&id=" + json::getString(*ring, "id").value_or(""));
  ASSERT_EQ(picture.status, 200) << picture.body;
  // FF D8 are the two bytes that open a JPEG.
  EXPECT_TRUE(picture.body.starts_with("\xFF\xD8"));

  // Handed out once: the same ticket again is spent.
  r = mac.attach(uploadArg(id, base::sha256Hex(photo)));
  EXPECT_EQ(base::e2e::jsonField(r.body, "detail"), "图片已过期或已使用，请重新选择") << r.body;
  // The log only grows during a test, so a count still at one means the second attach pasted
  // nothing.
  EXPECT_EQ(tests::probeLogged(mac.log, "pasted").size(), 1u);
}

// One row per attach: the scripted probe rules and the phone's argument, then the answer and the
// log counts they must lead to.
struct attachCase {
  const char* name;
  std::vector<std::string> rules;
  // Read only when arg is empty, since a row with its own arg stages no photo.
  bool wrongDigest;
  std::string arg;  // empty: the staged photo
  const char* outcome;
  const char* detail;
  // The two differ when a request reached the probe but no picture went in, as with a paste that
  // fails.
  size_t requests, pastes;  // pasteImage requests, pictures the app took
};

// Zero requests means the attach was refused before the probe was asked, as with a wrong digest or
// a malformed ticket. A rule with "times":1 spoils only the first request, so the rebuilt composer
// shows two requests and one paste; the focus error has no such limit, yet one request shows that
// it is not retried. The clipboard rows differ only in changeCount: 7 is what the scenario's
// clipboard reports, 6 is out of date.
const attachCase kCases[] = {
    {"a wrong digest pastes nothing", {}, true, "", "refused", "图片校验摘要不匹配，已拒绝贴入", 0, 0},
    {"a paste the probe cannot verify", {R"({"match":{"op":"pasteImage"},"reply":{"verified":false}})"}, false, "",
     "unknown", "已尝试贴图到输入框，未在界面中确认缩略图，请先查看或刷新，避免重复粘贴", 1, 0},
    {"a composer rebuilt once is pasted again", {R"({"match":{"op":"pasteImage"},"times":1,"error":"composer-rebind","code":3})"},
     false, "", "confirmed", "已贴入输入框", 2, 1},
    {"a focus the probe could not take", {R"({"match":{"op":"pasteImage"},"error":"窗口无法聚焦","code":1})"}, false, "",
     "refused", "Mac 未能聚焦原输入框，未贴图。请在 Mac 上打开目标窗口", 1, 0},
    {"the clipboard as the phone saw it", {}, false, R"({"source":"clipboard","changeCount":7})", "confirmed",
     "已贴入输入框", 1, 1},
    {"a clipboard changed since", {}, false, R"({"source":"clipboard","changeCount":6})", "refused",
     "Mac 剪贴板图片已变化或为空，未贴图", 1, 0},
    {"a forged ticket", {}, false, R"({"source":"upload","id":"short","sha256":"00"})", "refused", "图片上传凭证无效", 0, 0},
};

class AttachCases : public ::testing::TestWithParam<attachCase> {};

TEST_P(AttachCases, OutcomeAndWhatThePhoneSees) {
  const attachCase& c = GetParam();
  AttachUp mac;
  ASSERT_NO_FATAL_FAILURE(mac.start(c.rules));
  std::string arg = c.arg;
  if (arg.empty()) {
    const std::string photo = media::testing::encodeJpeg(400, 300);
    auto staged = mac.stage(photo);
    ASSERT_EQ(staged.status, 200) << staged.body;
    std::string digest = base::sha256Hex(photo);
    // Swaps the first hex digit for another one, so the digest keeps a valid form and only its
    // value is wrong: "3a…" becomes "0a…", "0a…" becomes "1a…".
    if (c.wrongDigest) digest[0] = digest[0] == '0' ? '1' : '0';
    arg = uploadArg(base::e2e::jsonField(staged.body, "id"), digest);
  }
  auto r = mac.attach(arg);
  // A refused or unknown attach also answers 200; the verdict is in the body's outcome.
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(base::e2e::jsonField(r.body, "outcome"), c.outcome) << r.body;
  EXPECT_EQ(base::e2e::jsonField(r.body, "detail"), c.detail) << r.body;
  EXPECT_EQ(tests::probeLogged(mac.log, "pasteImage").size(), c.requests);
  EXPECT_EQ(tests::probeLogged(mac.log, "pasted").size(), c.pastes);
  // Holds for the failing rows too: a refused or unverified paste must not leave its file behind.
  EXPECT_FALSE(mac.tempLeft());
}

// Test names may hold only letters, digits and underscores, so "a forged ticket" becomes
// a_forged_ticket. Two rows whose names differ only in punctuation would collide.
INSTANTIATE_TEST_SUITE_P(Codex, AttachCases, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string n;
  // The cast matters because isalnum is undefined for the negative values a plain char can hold.
  for (char ch : std::string(info.param.name)) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return n;
});

TEST(AttachE2E, TheClipboardPreview) {
  AttachUp mac;
  // Each rule serves one request, so the order of the fetches decides what they see: the first
  // gets the bare reply, the second the error, and the third falls through to the scenario's own
  // clipboard.
  ASSERT_NO_FATAL_FAILURE(mac.start({R"({"match":{"op":"clipPreview"},"times":1,"reply":{"hasImage":false}})",
                                     R"({"match":{"op":"clipPreview"},"times":1,"error":"无权访问剪贴板"})"}));
  // A reply that leaves members out still gives all five; a refused read is a 500.
  auto r = mac.up.call("GET", "/api/fetch/mac/media/clip");
  EXPECT_EQ(r.body, R"({"changeCount":0,"hasImage":false,"height":0,"preview":"","width":0})");
  r = mac.up.call("GET", "/api/fetch/mac/media/clip");
  EXPECT_EQ(r.status, 500) << r.body;
  // The probe's own error text is appended to the fixed message.
  EXPECT_EQ(base::e2e::jsonField(r.body, "error"), "无法读取 Mac 剪贴板图片：无权访问剪贴板") << r.body;
  r = mac.up.call("GET", "/api/fetch/mac/media/clip");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.headers.get("Content-Type").starts_with("application/json")) << r.headers.get("Content-Type");
  // Compared byte for byte, so <, & and × must pass through unescaped and the members must keep
  // this order.
  EXPECT_EQ(r.body, R"({"changeCount":7,"hasImage":true,"height":480,"preview":"<640×480 & png>","width":640})");
  // One logged request per fetch, three in all: no answer is served from an earlier one.
  EXPECT_EQ(tests::probeLogged(mac.log, "clipPreview").size(), 3u);
  r = mac.up.call("GET", "/api/fetch/mac/media/paste");
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_EQ(base::e2e::jsonField(r.body, "error"), "不支持的媒体操作：paste") << r.body;
}

TEST(AttachE2E, SharingModesThatKeepTheClipboardClosed) {
  // Either variable alone must close the clipboard, so each gets its own process and folder.
  for (const char* env : {"KELVANE_ONLY_BUNDLE=com.openai.codex", "KELVANE_CLIP_PREVIEW=0"}) {
    SCOPED_TRACE(env);
    AttachUp mac;
    // The last argument is false because this wait must not depend on the composer's rev.
    ASSERT_NO_FATAL_FAILURE(mac.start({}, {env}, false));
    auto r = mac.up.call("GET", "/api/fetch/mac/media/clip");
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(base::e2e::jsonField(r.body, "error"), "当前共享模式不允许读取 Mac 剪贴板图片") << r.body;
    // The refusal is made without asking the probe, so the clipboard is not read at all.
    EXPECT_TRUE(tests::probeLogged(mac.log, "clipPreview").empty());
  }
}

}  // namespace
