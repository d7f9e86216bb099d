/*
 * Checks how pictures and pages named in a chat, or kept in a conversation's own folder, are
 * found, filtered, listed, fetched, scaled and previewed in a browser. The fixture gives each of
 * its tests real files under /tmp and a chat source; say() stores messages that name those files,
 * a listing turns them into ids, and the ids then go to the item fetch or to a loopback preview
 * server read over a raw socket. A listing must therefore come before a fetch by id. The
 * remembered transcript, the picture codec, the ring and the store root live outside the fixture,
 * so tests clear or reset the ones they use.
 */
#include "apps/chat_visuals.h"
#include "apps/visual_ring.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "apps/chat_testing.h"
#include "apps/preview_server.h"
#include "base/json.h"

namespace apps {
namespace {

namespace fs = std::filesystem;
using capture::Atom;
using capture::Item;

void writeFile(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Builds only the start of a PNG: the 8-byte signature, the IHDR length and tag, then width and
// height as 4 bytes each, high byte first, so 640 becomes 00 00 02 80. It holds no pixels, which
// is enough for code that reads the size from the header but not for a real decoder. A larger pad
// makes the file longer without changing its size in pixels.
std::string png(int w, int h, size_t pad = 0) {
  // The explicit length of 16 is needed because the literal holds zero bytes; without it the
  // string would end at the first one.
  std::string s("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  for (int v : {w, h})
    for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xFF);
  s += std::string(5 + pad, '\0');
  return s;
}

// A home folder and a tmp folder of the test's own, and a chat source whose last reading
// names files in them.
struct VisualsFixture : ::testing::Test {
  void SetUp() override {
    // Remembered visuals outlive a test, so they are dropped first; otherwise ids from an earlier
    // test could still be found.
    clearTxVisuals();
    // On macOS /tmp is a link to /private/tmp. Starting from the resolved path keeps the paths the
    // tests write equal to the ones found after links are resolved.
    auto tmp = fs::canonical("/tmp");
    // The process id and the test name keep parallel runs and different tests apart. A process id
    // can come round again, so a leftover folder of the same name is removed before use.
    root = tmp / ("orvik-vis-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    home = root / "home";
    fs::create_directories(home);
    // The source takes its environment from this map, so "~/" in a message leads to the test's
    // home and not to that of the user running the tests.
    win.env["HOME"] = home.string();
  }
  void TearDown() override { fs::remove_all(root); }

  // Stores one reading of the chat, with one list item per text. The split into texts matters: the
  // listing puts later items first but keeps the order of paths within one item.
  void say(std::vector<std::string> texts) {
    Atom m;
    m.Name = "messages";
    m.Kind = "list";
    for (auto& t : texts) {
      Item it;
      it.Text = std::move(t);
      m.Items.push_back(std::move(it));
    }
    rememberTranscript(*win.d, {m});
  }
  // Fetches the index and returns its parsed JSON object. The result has two levels, an error or a
  // possibly empty answer, and both are checked. EXPECT is used because ASSERT can only stand in a
  // function that returns void.
  base::json::Object index(const wire::FetchQuery& q = {}) {
    auto r = fetchVisualsIndex(*win.d, q, "");
    EXPECT_TRUE(r && *r);
    auto v = base::json::parse((*r)->Body);
    EXPECT_TRUE(v && v->is_object());
    return v->as_object();
  }
  std::vector<std::string> names(const base::json::Object& o) {
    std::vector<std::string> out;
    // With nothing to show, "items" is JSON null and not an empty array, so that case gives an
    // empty list of names.
    if (!o.at("items").is_array()) return out;
    for (auto& it : o.at("items").as_array()) out.emplace_back(it.as_object().at("name").as_string());
    return out;
  }

  testing::ChatWindow win{"com.anthropic.claudefordesktop"};
  fs::path root, home;
};

// Pins the pure rules that need no files: extensions are matched without regard to case, while ids
// must be lower case and within a length range.
TEST(VisualRules, KindsIdentitiesAndWidths) {
  EXPECT_EQ(visualExtKindMIME("a.PNG")->mime, "image/png");
  EXPECT_EQ(visualExtKindMIME("a.jpeg")->kind, "image");
  EXPECT_EQ(visualExtKindMIME("x.Mermaid")->kind, "html");
  EXPECT_EQ(visualExtKindMIME("r.md")->mime, "text/plain; charset=utf-8");
  EXPECT_FALSE(visualExtKindMIME("Makefile"));
  EXPECT_FALSE(visualExtKindMIME("a.txt"));
  EXPECT_TRUE(isMermaidExt("d.mmd"));
  EXPECT_TRUE(isSVGExt("d.SVG"));

  EXPECT_TRUE(validVisualID("tx-0123456789abcdef"));
  EXPECT_FALSE(validVisualID("short"));
  EXPECT_FALSE(validVisualID("TX-0123456789abcdef"));
  // The length limit is what this checks: the letters are all allowed ones, but 49 of them are too
  // many.
  EXPECT_FALSE(validVisualID(std::string(49, 'a')));
  EXPECT_TRUE(validConvID("123e4567-e89b-12d3-a456-426614174000"));
  EXPECT_FALSE(validConvID("123e4567e89b12d3a456426614174000"));
  // The id is "tx-" and 16 more characters, 19 in all, whatever the length of the path.
  EXPECT_EQ(txVisualID("/tmp/a.png").size(), 19u);

  struct {
    std::optional<std::string_view> w;
    // A missing or unreadable width falls back to the given 960. Zero and negative numbers both
    // become 0, which asks for the picture unscaled, and other numbers are held between 120 and
    // 2400, so 50 becomes 120 and 5000 becomes 2400.
    int want;
  } widths[] = {{std::nullopt, 960}, {"x", 960}, {"50", 120}, {"0", 0}, {"-3", 0}, {"5000", 2400}, {"700", 700}};
  for (auto& c : widths) EXPECT_EQ(numVisualWidth(c.w, 960), c.want) << c.w.value_or("none");

  EXPECT_TRUE(pathWithinDir("/tmp", "/tmp/a/b"));
  EXPECT_TRUE(pathWithinDir("/tmp/", "/tmp"));
  // A plain prefix test would accept this one; the match has to end at a path separator. The next
  // case shows that ".." is resolved before the comparison.
  EXPECT_FALSE(pathWithinDir("/tmp", "/tmpx/a"));
  EXPECT_FALSE(pathWithinDir("/tmp", "/tmp/../etc/passwd"));
}

TEST(VisualRules, PathsInText) {
  auto p = visualPathsIn("see /tmp/a.png and file:///Users/me/r.html, (~/x/d.mmd) `/etc/p.png` /tmp/n.txt");
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0], "/tmp/a.png");
  EXPECT_EQ(p[1], "/Users/me/r.html");
  EXPECT_EQ(p[2], "~/x/d.mmd");
  std::string many;
  for (int i = 0; i < 20; ++i) many += "/tmp/" + std::to_string(i) + ".png ";
  // One text yields at most 16 paths, so the last four of the 20 are dropped.
  EXPECT_EQ(visualPathsIn(many).size(), 16u);
}

TEST(VisualRules, ImageHeaders) {
  EXPECT_EQ(imageDimensions(png(640, 480)), std::make_pair(640, 480));
  // GIF stores its size low byte first, so 10 00 reads as 16 and 08 00 as 8.
  EXPECT_EQ(imageDimensions(std::string("GIF89a\x10\x00\x08\x00", 10)), std::make_pair(16, 8));
  // The first segment (FF E0, length 4) has to be skipped by its length to reach the FF C0 frame
  // header. That header gives the height before the width: 03 20 is 800 and 03 E8 is 1000, hence
  // the pair (1000, 800).
  std::string jpeg("\xFF\xD8\xFF\xE0\x00\x04\x00\x00\xFF\xC0\x00\x0B\x08\x03\x20\x03\xE8\x01", 18);
  EXPECT_EQ(imageDimensions(jpeg), std::make_pair(1000, 800));
  // A format whose header is not read gives 0 by 0, meaning unknown, and is not an error.
  EXPECT_EQ(imageDimensions("RIFF....WEBP"), std::make_pair(0, 0));
}

// Names eleven different files and expects four. Left out are the hidden folder, the key-like
// name, the 3 MiB page, the empty file, the link, the path that climbs out of /tmp and the missing
// file. The .gemini folder is an exception to the rule on hidden folders.
TEST_F(VisualsFixture, TranscriptListsOnlyWhatTheRulesAllow) {
  writeFile(root / "chart.png", png(100, 50));
  writeFile(root / "page.html", "<html><body>x</body></html>");
  writeFile(root / "flow.mmd", "graph TD; A-->B");
  writeFile(home / ".hidden" / "leak.png", png(1, 1));
  writeFile(home / ".gemini" / "ok.png", png(2, 2));
  writeFile(home / "id_rsa.png", png(1, 1));
  writeFile(root / "big.html", std::string(3 << 20, 'x'));
  writeFile(root / "empty.md", "");
  fs::create_symlink("/etc/hostname", root / "link.md");
  std::string r = root.string();
  // The same file is named as a plain path and as a file URL, and it must be listed once.
  say({"made " + r + "/chart.png and file://" + r + "/chart.png",
       "page " + r + "/page.html diagram " + r + "/flow.mmd",
       "~/.hidden/leak.png ~/.gemini/ok.png ~/id_rsa.png " + r + "/big.html " + r + "/empty.md " + r +
           "/link.md /tmp/../etc/x.png " + r + "/missing.png"});
  auto o = index();
  auto n = names(o);
  // Later messages first.
  EXPECT_EQ(n, (std::vector<std::string>{"ok.png", "page.html", "flow.mmd", "chart.png"}));
  EXPECT_EQ(std::string(o.at("app").as_string()), "claude");
  for (auto& it : o.at("items").as_array()) {
    auto& item = it.as_object();
    EXPECT_EQ(std::string(item.at("convId").as_string()), "tx");
    // The resolved path on disk stays inside the program and must not reach the JSON.
    EXPECT_FALSE(item.contains("realPath"));
    std::string kind(item.at("kind").as_string());
    // Only pages get a preview path. A Mermaid file counts as one, since its kind is html too.
    EXPECT_EQ(item.contains("previewPath"), kind == "html") << item.at("name");
    if (kind == "html") {
      EXPECT_TRUE(std::string(item.at("previewPath").as_string()).starts_with("/v/"));
    }
    if (item.at("name") == "chart.png") {
      EXPECT_EQ(item.at("width").as_int64(), 100);
      EXPECT_EQ(item.at("height").as_int64(), 50);
    }
    if (item.at("name") == "flow.mmd") {
      EXPECT_EQ(std::string(item.at("summary").as_string()), kMermaidSummary);
    }
  }
}

// A summary comes from a file beside the visual, named after it with ".metadata.json" added.
// Surrounding spaces are trimmed, and 300 letters are cut to 120 followed by an ellipsis.
TEST_F(VisualsFixture, SummaryFromMetadata) {
  writeFile(root / "r.md", "# hi");
  writeFile(root / "r.md.metadata.json", R"({"summary": "  一份报告  "})");
  writeFile(root / "long.md", "x");
  writeFile(root / "long.md.metadata.json", "{\"summary\": \"" + std::string(300, 'a') + "\"}");
  say({(root / "r.md").string() + " " + (root / "long.md").string()});
  auto items = listTranscriptVisuals(*win.d);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Summary, "一份报告");
  EXPECT_EQ(items[1].Summary, std::string(120, 'a') + "…");
}

TEST_F(VisualsFixture, ItemFetch) {
  writeFile(root / "chart.png", png(100, 50));
  writeFile(root / "notes.md", "# notes");
  writeFile(root / "page.html", "<p>x</p>");
  // All three paths stand in one message, so items[0], [1] and [2] follow the order of the text.
  // The checks below rely on that.
  say({(root / "chart.png").string() + " " + (root / "notes.md").string() + " " + (root / "page.html").string()});
  auto items = listTranscriptVisuals(*win.d);
  ASSERT_EQ(items.size(), 3u);

  auto img = fetchVisualItem(*win.d, {{"id", {items[0].ID}}}, "");
  ASSERT_TRUE(img && *img);
  EXPECT_EQ((*img)->Type, "image/png");
  EXPECT_EQ((*img)->Body, png(100, 50));
  // "orig" tells the caller that the bytes are those of the file, not a scaled copy.
  EXPECT_TRUE((*img)->Meta->at("orig").as_bool());
  auto md = fetchVisualItem(*win.d, {{"id", {items[1].ID}}}, "");
  ASSERT_TRUE(md && *md);
  EXPECT_EQ((*md)->Body, "# notes");
  EXPECT_EQ((*md)->Type, "text/plain; charset=utf-8");

  // The file named at listing is replaced by a link to a file outside: not read.
  fs::remove(root / "notes.md");
  writeFile(root / "outside" / "x", "secret");
  fs::create_symlink(root / "outside" / "x", root / "notes.md");
  // The id is still known from the listing, but the file is checked again when it is read. The
  // link's target lies under the same test root, and even so the answer is 404.
  auto swapped = fetchVisualItem(*win.d, {{"id", {items[1].ID}}}, "");
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().Code, 404);
  EXPECT_EQ(swapped.error().Msg, kVisualTxUnreadableText);

  // The first row has a valid id, so its error can only come from the body, which must be empty.
  // The last three are well formed but unknown; the prefix of the id decides which store is
  // searched and so which message comes back.
  struct {
    wire::FetchQuery q;
    std::string body;
    int code;
    std::string_view msg;
  } errs[] = {
      {{{"id", {items[0].ID}}}, "x", 400, kVisualBodyText},
      {{{"id", {"BAD"}}}, "", 400, kVisualIdText},
      {{{"id", {"ring-0123456789abcdef"}}}, "", 404, kVisualRingMissingText},
      {{{"id", {"tx-ffffffffffffffff"}}}, "", 404, kVisualTxMissingText},
      {{{"id", {"v0123456789abcdef0123"}}}, "", 404, kVisualBrainMissingText},
  };
  for (auto& c : errs) {
    auto r = fetchVisualItem(*win.d, c.q, c.body);
    ASSERT_FALSE(r) << c.msg;
    EXPECT_EQ(r.error().Code, c.code);
    EXPECT_EQ(r.error().Msg, c.msg);
  }
  // The same id was served above, so the 403 comes from this setting alone.
  win.env["KELVANE_ONLY_BUNDLE"] = win.d->Bundle;
  auto only = fetchVisualItem(*win.d, {{"id", {items[0].ID}}}, "");
  ASSERT_FALSE(only);
  EXPECT_EQ(only.error().Code, 403);
  EXPECT_EQ(only.error().Msg, kVisualPictureOnlyText);
}

// Bad requests for the index, and what an empty but valid answer looks like: an empty convId and
// null items.
TEST_F(VisualsFixture, IndexErrors) {
  struct {
    wire::FetchQuery q;
    std::string body;
    int code;
    std::string_view msg;
  } errs[] = {
      {{}, "x", 400, kVisualsBodyText},
      {{{"conv", {"nope"}}}, "", 400, kVisualConvText},
  };
  for (auto& c : errs) {
    auto r = fetchVisualsIndex(*win.d, c.q, c.body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code, c.code);
    EXPECT_EQ(r.error().Msg, c.msg);
  }
  // A UUID for a source that is not Antigravity is ignored.
  auto o = index({{"conv", {"123e4567-e89b-12d3-a456-426614174000"}}});
  EXPECT_EQ(std::string(o.at("convId").as_string()), "");
  EXPECT_TRUE(o.at("items").is_null());
  win.env["KELVANE_ONLY_BUNDLE"] = win.d->Bundle;
  auto r = fetchVisualsIndex(*win.d, {}, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, 403);
}

// Declared here because the next test needs them before their definitions further down. The
// default method can be given only once, so the definition of get() leaves it out.
std::string get(int port, const std::string& path, const std::string& method = "GET");
int statusOf(const std::string& resp);

// Follows one conversation folder through the listing, the index, the item fetch, the signature
// and the preview server. The id taken from the listing is the same one that each later step
// accepts.
TEST_F(VisualsFixture, BrainVisualsOfAnAntigravityConversation) {
  const std::string conv = "123e4567-e89b-12d3-a456-426614174000";
  fs::path brain = root / "store" / "antigravity" / "brain" / conv;
  writeFile(brain / "plan.md", "# plan");
  writeFile(brain / "plan.md.metadata.json", R"({"summary": "计划"})");
  writeFile(brain / "shot.png", png(30, 20));
  writeFile(brain / "page.html", "<p>p</p>");
  writeFile(brain / ".hidden.png", png(1, 1));
  // This folder is hidden yet still searched, but for images only: up.png is listed and up.md is
  // not.
  writeFile(brain / ".user_uploaded" / "up.png", png(4, 4));
  writeFile(brain / ".user_uploaded" / "up.md", "# not an image");
  fs::create_symlink("/etc/hostname", brain / "escape.md");
  // A conversation folder with nothing in it. It lets the test tell "exists but empty", which
  // succeeds, from "no such conversation", which is a 404.
  fs::create_directories(root / "store" / "antigravity" / "brain" / "223e4567-e89b-12d3-a456-426614174000");
  std::string storeRoot = (root / "store").string();
  // The lambda holds its own copy of the path, since it is called long after this statement has
  // ended.
  setGravityStoreRoot([storeRoot](std::string_view) { return storeRoot; });
  testing::ChatWindow ag("com.google.antigravity");
  ag.env["HOME"] = home.string();
  // Makes this conversation the current one, so the requests below that carry no "conv" are
  // answered from it.
  setActiveGravityVisualCtx(*ag.d, {conv, "p", "t", "pane"});

  auto listed = listGravityBrainVisuals("com.google.antigravity", conv);
  std::vector<std::string> rels;
  for (auto& v : listed) rels.push_back(v.relPath);
  // Sorting keeps the check independent of the order in which the folder is read. A dot sorts
  // before letters, so the uploaded file comes first.
  std::sort(rels.begin(), rels.end());
  EXPECT_EQ(rels, (std::vector<std::string>{".user_uploaded/up.png", "page.html", "plan.md", "shot.png"}));
  // The bundle counts as well as the conversation: another source gets nothing for the same id.
  EXPECT_TRUE(listGravityBrainVisuals("com.openai.codex", conv).empty());

  auto r = fetchVisualsIndex(*ag.d, {}, "");
  ASSERT_TRUE(r && *r);
  auto o = base::json::parse((*r)->Body)->as_object();
  EXPECT_EQ(std::string(o.at("convId").as_string()), conv);
  EXPECT_EQ(o.at("items").as_array().size(), 4u);
  for (auto& it : o.at("items").as_array()) {
    auto& item = it.as_object();
    EXPECT_EQ(std::string(item.at("convId").as_string()), conv);
    if (item.at("name") == "up.png") {
      EXPECT_EQ(std::string(item.at("source").as_string()), "user");
    }
    if (item.at("name") == "plan.md") {
      EXPECT_EQ(std::string(item.at("summary").as_string()), "计划");
    }
  }
  auto missing = fetchVisualsIndex(*ag.d, {{"conv", {"323e4567-e89b-12d3-a456-426614174000"}}}, "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Code, 404);
  EXPECT_EQ(missing.error().Msg, kVisualConvMissingText);
  auto other = fetchVisualsIndex(*ag.d, {{"conv", {"223e4567-e89b-12d3-a456-426614174000"}}}, "");
  ASSERT_TRUE(other && *other);

  auto byName = [&](std::string_view rel) {
    for (auto& v : listed)
      if (v.relPath == rel) return v.ID;
    return std::string();
  };
  auto md = fetchVisualItem(*ag.d, {{"id", {byName("plan.md")}}}, "");
  ASSERT_TRUE(md && *md);
  EXPECT_EQ((*md)->Body, "# plan");
  EXPECT_EQ(std::string((*md)->Meta->at("name").as_string()), "plan.md");
  auto html = fetchVisualItem(*ag.d, {{"id", {byName("page.html")}}}, "");
  // A page is listed but cannot be fetched as an item; it is shown through the preview server
  // instead, as the end of this test does.
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().Code, 400);
  EXPECT_EQ(html.error().Msg, kVisualInteractiveText);
  auto img = fetchVisualItem(*ag.d, {{"id", {byName("shot.png")}}, {"conv", {conv}}}, "");
  ASSERT_TRUE(img && *img);
  EXPECT_EQ((*img)->Type, "image/png");
  // The picture's id is valid here, so the error shows that a malformed "conv" is refused even
  // when the item could be found without it.
  auto badConv = fetchVisualItem(*ag.d, {{"id", {byName("shot.png")}}, {"conv", {"x"}}}, "");
  ASSERT_FALSE(badConv);
  EXPECT_EQ(badConv.error().Msg, kVisualConvText);

  Atom meta;
  meta.Name = "messagesMeta";
  auto signed_ = attachVisualSig(*ag.d, {meta}, "ctx");
  // The signature starts with "ag:" and the first eight characters of the conversation id. It goes
  // on the messagesMeta atom together with the full convId.
  EXPECT_TRUE(signed_[0].Attrs.at("visualSig").starts_with("ag:123e4567:"));
  EXPECT_EQ(signed_[0].Attrs.at("convId"), conv);
  EXPECT_TRUE(attachVisualSig(*win.d, {meta}, "ctx")[0].Attrs.empty());
  ag.env["KELVANE_ONLY_BUNDLE"] = "com.google.antigravity";
  EXPECT_EQ(visualSignature(*ag.d, "ctx"), "");
  ag.env.erase("KELVANE_ONLY_BUNDLE");

  // The preview server finds the conversation's pages, also when another chat source's
  // visuals started it first.
  VisualPreviewServer srv;
  auto addr = srv.ensure();
  ASSERT_TRUE(addr);
  auto page = get(addr->port, "/v/" + addr->token + "/" + conv + "/" + byName("page.html"));
  EXPECT_EQ(statusOf(page), 200);
  EXPECT_NE(page.find("kelvane-theme-vars"), std::string::npos);
  // The part before the id selects where to look, so a page of the conversation is not found under
  // "tx". In the next request the id does belong to the conversation, but plan.md is not a page.
  EXPECT_EQ(statusOf(get(addr->port, "/v/" + addr->token + "/tx/" + byName("page.html"))), 404);
  EXPECT_EQ(statusOf(get(addr->port, "/v/" + addr->token + "/" + conv + "/" + byName("plan.md"))), 404);
  // Takes the hook away again, as the folder it returns is deleted when the test ends.
  setGravityStoreRoot(nullptr);
}

TEST_F(VisualsFixture, FetchDispatch) {
  // The source answers screen itself; its reader takes the other kinds.
  auto visuals = win.d->Fetch("visuals", {}, "");
  ASSERT_TRUE(visuals && *visuals);
  EXPECT_EQ((*visuals)->Type, "application/json");
  auto visual = win.d->Fetch("visual", {{"id", {"bad"}}}, "");
  ASSERT_FALSE(visual);
  EXPECT_EQ(visual.error().Msg, kVisualIdText);
  // Kinds are matched exactly: "Visuals" fails on its capital letter, and "screenshot" is not
  // accepted for "screen".
  for (std::string kind : {"", "Visuals", "files", "screenshot"}) {
    auto r = win.d->Fetch(kind, {}, "");
    ASSERT_FALSE(r) << kind;
    EXPECT_EQ(r.error().Code, 400);
    EXPECT_EQ(r.error().Msg, "仅支持读取已选窗口");
  }
  auto screen = win.d->Fetch("screen", {{"x", {"1"}}}, "");
  ASSERT_FALSE(screen);
  EXPECT_EQ(screen.error().Code, 400);
}

// Stands in for the real scaler. It records the width asked for, so a target still at 0 shows that
// it was never called, and it can be told to fail so that the fallback is reached.
class FakeScaler : public VisualScaler {
 public:
  base::Result<std::string> resize(std::string_view, int t) override {
    target = t;
    if (fail) return base::fail("sips failed");
    return std::string(10, 'j');
  }
  int target = 0;
  bool fail = false;
};

TEST(VisualImages, ScalingChoices) {
  FakeScaler sc;
  // Close to the width and small enough: unchanged.
  auto near = serveVisualImageBytes(std::string(500000, 'a'), "image/jpeg", 1000, 800, 960, sc);
  EXPECT_TRUE(near.Meta->at("orig").as_bool());
  EXPECT_EQ(sc.target, 0);
  auto zero = serveVisualImageBytes(std::string(2000000, 'a'), "image/png", 4000, 3000, 0, sc);
  EXPECT_TRUE(zero.Meta->contains("orig"));
  auto scaled = serveVisualImageBytes(std::string(2000000, 'a'), "image/png", 4000, 3000, 960, sc);
  EXPECT_EQ(sc.target, 960);
  EXPECT_EQ(scaled.Type, "image/jpeg");
  EXPECT_EQ(scaled.Meta->at("size").as_int64(), 10);
  EXPECT_FALSE(scaled.Meta->contains("orig"));
  sc.fail = true;
  // The scaler fails and no codec is set, so the original bytes and type are sent. Unlike the
  // unchanged cases above, this answer carries no "orig", because the wanted width was not met.
  auto asIs = serveVisualImageBytes(std::string(1000000, 'a'), "image/webp", 4000, 3000, 960, sc);
  EXPECT_EQ(asIs.Type, "image/webp");
  EXPECT_EQ(asIs.Body.size(), 1000000u);
  EXPECT_FALSE(asIs.Meta->contains("orig"));

  // Without sips the in-process codec scales it, even when that is not smaller.
  int asked = 0;
  setVisualJpegCodec([&](std::string_view data, int largest) -> base::Result<VisualJpeg> {
    asked = largest;
    // The codec sees only bytes, so a length one greater than that of the first picture serves as
    // the signal to fail.
    if (data.size() == 1000001) return base::fail("无法解码图片");
    return VisualJpeg{std::string(1200000, 'j'), 960, 720};
  });
  auto coded = serveVisualImageBytes(std::string(1000000, 'a'), "image/png", 4000, 3000, 960, sc);
  EXPECT_EQ(asked, 960);
  EXPECT_EQ(coded.Type, "image/jpeg");
  EXPECT_EQ(coded.Body.size(), 1200000u);
  EXPECT_EQ(coded.Meta->at("size").as_int64(), 1200000);
  // The width reported is that of the source picture, 4000, and not the 960 of the bytes sent.
  EXPECT_EQ(coded.Meta->at("width").as_int64(), 4000);
  EXPECT_FALSE(coded.Meta->contains("orig"));
  auto undecoded = serveVisualImageBytes(std::string(1000001, 'a'), "image/png", 4000, 3000, 960, sc);
  EXPECT_EQ(undecoded.Type, "image/png");
  EXPECT_EQ(undecoded.Body.size(), 1000001u);
  // The codec refers to a local variable of this test, so it must be removed before the test
  // returns.
  setVisualJpegCodec({});
}

// Recording returns the new ring id, or an empty string when the picture is not kept. Without a
// codec nothing is kept, since the ring takes only what the codec has made.
TEST(VisualImages, AttachedPicturesJoinTheRingCompressed) {
  visualRing().clear();
  EXPECT_EQ(recordSessionVisualImage("codex", "c1", "a.png", "png"), "");  // no codec
  int asked = 0;
  setVisualJpegCodec([&](std::string_view data, int largest) -> base::Result<VisualJpeg> {
    asked = largest;
    // One byte over the limit, so it is the compressed size that is checked and not the size of
    // the input.
    if (data == "huge") return VisualJpeg{std::string(kRingItemMaxBytes + 1, 'j'), 1280, 960};
    if (data == "bad") return base::fail("无法解码图片");
    return VisualJpeg{"jpeg of " + std::string(data), 1280, 853};
  });
  // The spaces around the conversation and the folder before the file name are both dropped, as
  // the stored context "c1" and name "a.png" show.
  std::string id = recordSessionVisualImage("codex", " c1 ", "dir/a.png", "png");
  EXPECT_EQ(asked, kRingVisualMaxSide);
  ASSERT_TRUE(id.starts_with("ring-")) << id;
  auto got = visualRing().get("codex", id);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got->data, "jpeg of png");
  EXPECT_EQ(got->width, 1280);
  EXPECT_EQ(got->height, 853);
  EXPECT_EQ(got->context, "c1");
  EXPECT_EQ(got->name, "a.png");
  // The codec above would accept empty data, so the refusal of "" comes from the recording itself.
  // The size check below confirms that none of these calls added an entry.
  for (const char* refused : {"huge", "bad", ""}) EXPECT_EQ(recordSessionVisualImage("codex", "c1", "b.png", refused), "") << refused;
  EXPECT_EQ(recordSessionVisualImage("", "c1", "b.png", "png"), "");
  EXPECT_EQ(visualRing().size(), 1u);
  setVisualJpegCodec({});
  visualRing().clear();
}

// The whole answer of one request on a fresh connection.
std::string httpRaw(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connection gives an empty string, which statusOf() turns into 0, so the caller sees a
  // wrong status and not an exception.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return {};
  }
  // If the server does not close the connection, the read gives up after five seconds and the loop
  // below ends with what has arrived.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::send(fd, request.data(), request.size(), 0);
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string get(int port, const std::string& path, const std::string& method) {
  // "Connection: close" matters here: httpRaw() takes the end of the connection as the end of the
  // answer and does not look at any length header.
  return httpRaw(port, method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

// In "HTTP/1.1 200 OK" the code starts at index 9, after the eight characters of the version and a
// space.
int statusOf(const std::string& resp) { return resp.size() > 12 ? std::stoi(resp.substr(9, 3)) : 0; }
std::string bodyOf(const std::string& resp) {
  size_t i = resp.find("\r\n\r\n");
  return i == std::string::npos ? std::string() : resp.substr(i + 4);
}

TEST(PreviewPages, ThemeInjection) {
  std::string dark = injectVisualHTMLTheme("<html><head><title>t</title></head><body>x</body></html>", "dark");
  EXPECT_NE(dark.find("--background:#16161E"), std::string::npos);
  EXPECT_NE(dark.find("name=\"viewport\""), std::string::npos);
  EXPECT_LT(dark.find("kelvane-theme-vars"), dark.find("</head>"));
  std::string light = injectVisualHTMLTheme("<HTML><BODY>x</BODY>", "light");
  // This page has no head, so the tags go right after "<HTML>", which is 6 characters long. Text
  // without any tags gets them at the very start.
  EXPECT_EQ(light.find("<meta name=\"viewport\""), 6u);
  EXPECT_NE(light.find("--background:#F5F6F9"), std::string::npos);
  std::string bare = injectVisualHTMLTheme("just text", "dark");
  EXPECT_TRUE(bare.starts_with("<meta"));
  std::string own = "<head><meta name=\"viewport\" content=\"x\"><style id=\"kelvane-theme-vars\"></style></head>";
  // A page that already has the theme style is returned byte for byte, so injecting twice does no
  // harm.
  EXPECT_EQ(injectVisualHTMLTheme(own, "light"), own);
  std::string vp = injectVisualHTMLTheme("<head><META NAME=\"VIEWPORT\" content=\"x\"></head>", "dark");
  EXPECT_EQ(vp.find("width=device-width, initial-scale=1.0"), std::string::npos);

  std::string mer = wrapMermaidHTML("a<b>.mmd", "A-->B & \"C\"", "light");
  EXPECT_NE(mer.find("a&lt;b&gt;.mmd"), std::string::npos);
  // Mermaid source is shown as text inside a page, so &, < and > are escaped; double quotes can
  // stay as they are outside an attribute.
  EXPECT_NE(mer.find("A--&gt;B &amp; \"C\""), std::string::npos);
  EXPECT_NE(mer.find("查看 Mermaid 源码"), std::string::npos);
  EXPECT_NE(mer.find("theme:\"default\""), std::string::npos);
  EXPECT_NE(mer.find("securityLevel:\"strict\""), std::string::npos);
  // The renderer comes from the preview server, never from another site.
  EXPECT_NE(mer.find("from \"" + std::string(kMermaidScriptURL) + "\""), std::string::npos);
  // Searching for "http" anywhere in the page catches every absolute web address, not just the one
  // of the script.
  EXPECT_EQ(mer.find("http"), std::string::npos);
  EXPECT_NE(wrapMermaidHTML("d", "x", "dark").find("theme:\"dark\""), std::string::npos);
  std::string svg = wrapSVGHTML("d.svg", "<svg><g/></svg>", "dark");
  EXPECT_NE(svg.find("<body><svg><g/></svg></body>"), std::string::npos);
}

TEST_F(VisualsFixture, PreviewServerOnLoopback) {
  writeFile(root / "page.html", "<html><head></head><body>hi</body></html>");
  writeFile(root / "flow.mmd", "graph TD; A-->B");
  writeFile(root / "d.svg", "<svg></svg>");
  writeFile(root / "notes.md", "# n");
  writeFile(root / "own.html", "<style id=\"kelvane-theme-vars\"></style>raw");
  say({(root / "page.html").string() + " " + (root / "flow.mmd").string() + " " + (root / "d.svg").string() + " " +
       (root / "notes.md").string() + " " + (root / "own.html").string()});
  auto items = listTranscriptVisuals(*win.d);
  ASSERT_EQ(items.size(), 5u);

  int refused = 0;
  // The callback can veto a port. The counter goes up on each call, so 2 means one port refused
  // and the next one accepted.
  VisualPreviewServer srv([&](int port) -> base::Result<void> {
    if (refused++ == 0) return base::fail("blocked");  // the first port is refused: the next is taken
    if (port < 1024) return base::fail("low");
    return {};
  });
  auto addr = srv.ensure();
  ASSERT_TRUE(addr) << addr.error().text();
  EXPECT_EQ(addr->token.size(), 48u);
  EXPECT_EQ(refused, 2);
  // A second call returns the running server with the same port and token, so links handed out
  // earlier keep working.
  auto again = srv.ensure();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->port, addr->port);
  EXPECT_EQ(again->token, addr->token);

  std::string base = "/v/" + addr->token + "/tx/";
  // The value is decoded, trimmed and matched without regard to case, so "LIGHT%20" means light.
  // With no theme given, the page comes out dark.
  auto page = get(addr->port, base + items[0].ID + "?theme=LIGHT%20");
  EXPECT_EQ(statusOf(page), 200) << page;
  EXPECT_NE(page.find("Content-Security-Policy: sandbox allow-scripts"), std::string::npos);
  EXPECT_NE(page.find("X-Content-Type-Options: nosniff"), std::string::npos);
  EXPECT_NE(page.find("Cache-Control: no-store"), std::string::npos);
  EXPECT_NE(page.find("text/html; charset=utf-8"), std::string::npos);
  EXPECT_NE(page.find("--background:#F5F6F9"), std::string::npos);
  auto darkPage = get(addr->port, base + items[0].ID);
  EXPECT_NE(darkPage.find("--background:#16161E"), std::string::npos);

  auto head = get(addr->port, base + items[0].ID, "HEAD");
  EXPECT_EQ(statusOf(head), 200);
  EXPECT_NE(head.find("text/html"), std::string::npos);
  EXPECT_EQ(bodyOf(head), "");

  EXPECT_NE(get(addr->port, base + items[1].ID).find("查看 Mermaid 源码"), std::string::npos);
  EXPECT_NE(get(addr->port, base + items[2].ID).find("<body><svg></svg></body>"), std::string::npos);
  EXPECT_EQ(bodyOf(get(addr->port, base + items[4].ID)), "<style id=\"kelvane-theme-vars\"></style>raw");

  // Changes only the last of the 48 characters, to one that is sure to differ, so a comparison
  // that stopped early would be caught.
  std::string wrongChar = addr->token;
  wrongChar[47] = wrongChar[47] == 'a' ? 'b' : 'a';
  // The rows also fix the order of the checks: a wrong method gives 405 even on a path with no
  // valid token, and a wrong token gives 403 although the id is real. With the right token,
  // whatever cannot be shown gives the same 404.
  struct {
    std::string method, path;
    int status;
    std::string body;
  } cases[] = {
      {"POST", "/v/nothing", 405, "method not allowed\n"},
      {"PUT", base + items[0].ID, 405, "method not allowed\n"},
      {"GET", "/v/" + wrongChar + "/tx/" + items[0].ID, 403, "forbidden\n"},
      {"GET", "/v/" + addr->token.substr(1) + "/tx/" + items[0].ID, 403, "forbidden\n"},
      {"GET", base + items[0].ID + "/", 404, "404 page not found\n"},
      {"GET", base + "BAD-ID-xxxx", 404, "404 page not found\n"},
      {"GET", base + items[3].ID, 404, "404 page not found\n"},
      {"GET", base + "tx-ffffffffffffffff", 404, "404 page not found\n"},
      {"GET", "/v/" + addr->token + "/123e4567-e89b-12d3-a456-426614174000/v0123456789abcdef0123", 404,
       "404 page not found\n"},
  };
  for (auto& c : cases) {
    auto resp = get(addr->port, c.path, c.method);
    EXPECT_EQ(statusOf(resp), c.status) << c.method << " " << c.path;
    EXPECT_EQ(bodyOf(resp), c.body) << c.path;
    EXPECT_NE(resp.find("X-Content-Type-Options: nosniff"), std::string::npos) << c.path;
  }

  fs::remove(root / "page.html");
  // The page is still listed and was served above, so a file that has since gone is reported as a
  // failed read, 500, and not as an unknown id.
  EXPECT_EQ(statusOf(get(addr->port, base + items[0].ID)), 500);
}

TEST_F(VisualsFixture, PreviewServerServesItsOwnRenderer) {
  EXPECT_TRUE(mermaidVersion().starts_with("11.")) << "renderer " << mermaidVersion()
                                                  << ": node_modules/mermaid is missing, run scripts/install-deps";
  auto entry = mermaidAsset("mermaid.esm.min.mjs");
  ASSERT_TRUE(entry);
  // Every module the entry imports is embedded too.
  size_t at = 0;
  int imports = 0;
  // Finds each quoted path that starts with "./chunks/". The match begins at the quote, so at + 3
  // skips the quote and "./": for "./chunks/a.mjs" in quotes, the closing quote is 15 further on
  // and the name taken is the 12 characters chunks/a.mjs.
  while ((at = entry->find("\"./chunks/", at)) != std::string_view::npos) {
    size_t end = entry->find('"', at + 1);
    std::string rel(entry->substr(at + 3, end - at - 3));
    EXPECT_TRUE(mermaidAsset(rel)) << rel;
    ++imports;
    at = end;
  }
  // Without this, the loop above would pass even if the pattern no longer matched anything.
  EXPECT_GT(imports, 0);
  EXPECT_FALSE(mermaidAsset(""));
  EXPECT_FALSE(mermaidAsset("../package.json"));

  writeFile(root / "flow.mmd", "graph TD; A-->B");
  say({(root / "flow.mmd").string()});
  auto items = listTranscriptVisuals(*win.d);
  ASSERT_EQ(items.size(), 1u);
  VisualPreviewServer srv;
  auto addr = srv.ensure();
  ASSERT_TRUE(addr);
  auto page = get(addr->port, "/v/" + addr->token + "/tx/" + items[0].ID);
  // The address is relative: from /v/<token>/tx/<id>, ".." leads to /v/<token>/, so the script is
  // requested with the same token as the page.
  EXPECT_NE(page.find("from \"../_mermaid/mermaid.esm.min.mjs\""), std::string::npos);
  auto script = get(addr->port, "/v/" + addr->token + "/_mermaid/mermaid.esm.min.mjs");
  EXPECT_EQ(statusOf(script), 200);
  EXPECT_NE(script.find("text/javascript"), std::string::npos);
  // The sandbox header lets pages run scripts but gives them no origin of their own, so a browser
  // treats the module import as cross-origin and needs this header to allow it.
  EXPECT_NE(script.find("Access-Control-Allow-Origin: *"), std::string::npos);
  EXPECT_NE(script.find("X-Content-Type-Options: nosniff"), std::string::npos);
  EXPECT_EQ(bodyOf(script), std::string(*entry));
  // A path with ".." is not resolved to the module it would lead to, and a token of the right
  // length but the wrong value gives 403 even for a module that exists.
  struct {
    std::string path;
    int status;
  } cases[] = {
      {"/v/" + addr->token + "/_mermaid/nothing.mjs", 404},
      {"/v/" + addr->token + "/_mermaid/chunks/../mermaid.esm.min.mjs", 404},
      {"/v/" + std::string(48, 'a') + "/_mermaid/mermaid.esm.min.mjs", 403},
      {"/v/" + addr->token + "/_mermaid", 404},
  };
  for (auto& c : cases) EXPECT_EQ(statusOf(get(addr->port, c.path)), c.status) << c.path;
}

}  // namespace
}  // namespace apps
