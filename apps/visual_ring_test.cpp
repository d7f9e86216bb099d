/*
 * Tests the picture ring alone first, then through the visuals index, item fetch and signature
 * that read it. The plain ring tests use their own local ring, while the fixture works on the
 * agent's shared one and clears it before and after a test. Pictures are made from a short seed,
 * so equal seeds and sizes mean equal ids. The last tests cover how a pane's title leads to a
 * conversation id through a catalog, and that a scan records the pane on screen.
 */
#include "apps/visual_ring.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "apps/chat_testing.h"
#include "apps/chat_visuals.h"
#include "base/json.h"

namespace apps {
namespace {

namespace fs = std::filesystem;

// Builds data of an exact size, so the byte totals below can be worked out: seed "a" at 100 bytes
// is 2 marker bytes, 1 seed byte and 97 of padding. A seed too long for the size gets no padding,
// rather than an unsigned subtraction that wraps.
RingAdd pic(std::string app, std::string context, std::string seed, size_t bytes = 100) {
  RingAdd a;
  a.app = std::move(app);
  a.context = std::move(context);
  a.name = "p.jpg";
  a.jpeg = "\xFF\xD8" + seed + std::string(bytes > seed.size() + 2 ? bytes - seed.size() - 2 : 0, 'x');
  a.width = 40;
  a.height = 30;
  return a;
}

TEST(VisualRing, IdentityAndNames) {
  std::string id = ringVisualID("abc");
  // 5 characters of prefix and 16 hex digits.
  EXPECT_EQ(id.size(), 21u);
  EXPECT_TRUE(id.starts_with("ring-"));
  EXPECT_TRUE(validVisualID(id));
  EXPECT_EQ(ringVisualID("abc"), id);
  EXPECT_NE(ringVisualID("abd"), id);

  struct {
    std::string_view given, want;
  } names[] = {{"shot.png", "shot.png"}, {"/Users/me/Desktop/a b.jpg ", "a b.jpg"}, {"dir/x.heic", "x.heic"}};
  for (auto& c : names) EXPECT_EQ(ringVisualName(c.given, 0), c.want) << c.given;
  for (std::string_view blank : {"", "  ", ".", "/", "///"}) {
    // The time is written in the machine's time zone, so only the shape is checked: 6 characters
    // of prefix, 6 digits and 4 of extension make 16.
    std::string n = ringVisualName(blank, 1767225600000);
    EXPECT_TRUE(n.starts_with("image_") && n.ends_with(".jpg") && n.size() == 16) << blank << " → " << n;
  }
}

TEST(VisualRing, ReplacesCopiesAndKeepsItsLimits) {
  sessionVisualRing ring;
  // Nothing without an app, without data, or over the one-item limit.
  EXPECT_EQ(ring.add(pic("", "c", "a"), 1), "");
  RingAdd empty = pic("claude", "c", "a");
  empty.jpeg.clear();
  EXPECT_EQ(ring.add(empty, 1), "");
  EXPECT_EQ(ring.add(pic("claude", "c", "big", kRingItemMaxBytes + 1), 1), "");
  // Exactly the limit is still accepted; the line above was one byte over.
  EXPECT_NE(ring.add(pic("claude", "c", "edge", kRingItemMaxBytes), 1), "");
  ring.clear();

  // The same picture twice in one conversation is one item, the newer; in another
  // conversation it is a second item.
  std::string id = ring.add(pic("claude", " c1 ", "same"), 10);
  // The context was trimmed when stored, so " c1 " and "c1" are the same conversation and the
  // second add replaces the first.
  EXPECT_EQ(ring.add(pic("claude", "c1", "same"), 20), id);
  ASSERT_EQ(ring.size(), 1u);
  EXPECT_EQ(ring.list("claude", "c1")[0].modifiedAt, 20);
  EXPECT_EQ(ring.list("claude", "c1")[0].context, "c1");
  ring.add(pic("claude", "c2", "same"), 30);
  EXPECT_EQ(ring.size(), 2u);
  // Bytes are counted per item, even when two items hold the same picture: 2 × 100.
  EXPECT_EQ(ring.bytes(), 200u);

  // A 17th picture drops the oldest.
  ring.clear();
  std::vector<std::string> ids;
  // The index serves as both seed and time, so the 17 pictures differ and n0 is the oldest.
  for (int i = 0; i < 17; ++i) ids.push_back(ring.add(pic("codex", "", "n" + std::to_string(i)), i));
  EXPECT_EQ(ring.size(), kRingMaxItems);
  EXPECT_FALSE(ring.get("codex", ids[0]));
  EXPECT_TRUE(ring.get("codex", ids[1]));
  EXPECT_EQ(ring.bytes(), 16u * 100);

  // Bytes: three of 5 MiB exceed 12 MiB, so the first goes.
  ring.clear();
  std::string first = ring.add(pic("codex", "", "m0", 5 << 20), 1);
  ring.add(pic("codex", "", "m1", 5 << 20), 2);
  ring.add(pic("codex", "", "m2", 5 << 20), 3);
  EXPECT_EQ(ring.size(), 2u);
  EXPECT_FALSE(ring.get("codex", first));
  EXPECT_EQ(ring.bytes(), size_t{10} << 20);
}

TEST(VisualRing, ListsByAppAndConversation) {
  sessionVisualRing ring;
  std::string a = ring.add(pic("claude", "c1", "a"), 1);
  std::string b = ring.add(pic("claude", "c2", "b"), 2);
  std::string loose = ring.add(pic("claude", "", "l"), 3);
  // Same conversation key under another app; it must not show up in the lists for claude.
  ring.add(pic("codex", "c1", "x"), 4);
  auto ids = [](const std::vector<ringVisualItem>& items) {
    std::vector<std::string> out;
    for (auto& it : items) out.push_back(it.id);
    return out;
  };
  // The item without a conversation belongs to all of them, and as the newest it comes first; the
  // one from c2 is left out.
  EXPECT_EQ(ids(ring.list("claude", "c1")), (std::vector<std::string>{loose, a}));
  EXPECT_EQ(ids(ring.list("claude", "")), (std::vector<std::string>{loose, b, a}));
  // A conversation with no pictures of its own still gets the loose one.
  EXPECT_EQ(ids(ring.list("claude", "c9")), (std::vector<std::string>{loose}));
  EXPECT_TRUE(ring.list("grok", "").empty());
  EXPECT_TRUE(ring.get("claude", a));
  // The id exists, but under another app, and a lookup needs both to match.
  EXPECT_FALSE(ring.get("codex", a));
}

// The ring as the conversation's visuals show it: index, item and signature.
struct RingVisuals : ::testing::Test {
  void SetUp() override {
    // The ring and the remembered visuals outlive a single test, so leftovers would change the
    // counts.
    visualRing().clear();
    clearTxVisuals();
    // Links in the temp path are resolved first; the process id and the test name keep runs and
    // tests out of one another's folders.
    root = fs::canonical("/tmp") / ("orvik-ring-" + std::to_string(::getpid()) + "-" +
                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root);
    win.env["HOME"] = root.string();
    // The active contexts are kept by the source's address, which an earlier test's may share.
    setActiveGravityVisualCtx(*win.d, {});
  }
  void TearDown() override {
    visualRing().clear();
    fs::remove_all(root);
  }
  // Fetches the index and returns its items; an "items" value that is not an array counts as an
  // empty list.
  base::json::Array items(const wire::FetchQuery& q = {}) {
    auto r = fetchVisualsIndex(*win.d, q, "");
    EXPECT_TRUE(r && *r);
    auto o = base::json::parse((*r)->Body)->as_object();
    return o.at("items").is_array() ? o.at("items").as_array() : base::json::Array{};
  }
  testing::ChatWindow win{"com.anthropic.claudefordesktop"};
  fs::path root;
};

TEST_F(RingVisuals, IndexItemAndSignature) {
  const std::string app = win.d->App();
  capture::Atom meta;
  meta.Name = "messagesMeta";
  // With nothing to show, the signature is empty rather than a count of zero.
  EXPECT_EQ(visualSignature(*win.d, "c1"), "");
  // A size unlike the helper's default, so the byte count in the index must come from this
  // picture.
  RingAdd in = pic(app, "c1", "one", 300000);
  std::string id = recordRingVisual(in);
  ASSERT_FALSE(id.empty());

  auto listed = items({{"context", {"c1"}}});
  ASSERT_EQ(listed.size(), 1u);
  auto& it = listed[0].as_object();
  EXPECT_EQ(std::string(it.at("id").as_string()), id);
  EXPECT_EQ(std::string(it.at("kind").as_string()), "image");
  EXPECT_EQ(std::string(it.at("source").as_string()), "pasted");
  EXPECT_EQ(std::string(it.at("mime").as_string()), "image/jpeg");
  EXPECT_EQ(std::string(it.at("name").as_string()), "p.jpg");
  EXPECT_EQ(it.at("bytes").to_number<int64_t>(), 300000);
  EXPECT_EQ(it.at("width").to_number<int>(), 40);
  EXPECT_FALSE(it.contains("convId"));
  EXPECT_TRUE(items({{"context", {"other"}}}).empty());
  EXPECT_EQ(items().size(), 1u);  // no context: the active pane's key, empty here

  // With a width of 0 the answer is the attached bytes unchanged, marked as the original.
  auto got = fetchVisualItem(*win.d, {{"id", {id}}, {"w", {"0"}}}, "");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Body, in.jpeg);
  EXPECT_EQ((*got)->Type, "image/jpeg");
  EXPECT_TRUE((*got)->Meta->at("orig").as_bool());
  // A well-formed ring id that was not recorded: the answer is a 404 with the ring's own text.
  auto gone = fetchVisualItem(*win.d, {{"id", {"ring-0123456789abcdef"}}}, "");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Code, 404);
  EXPECT_EQ(gone.error().Msg, kVisualRingMissingText);
  testing::ChatWindow other{"com.openai.codex"};
  EXPECT_FALSE(fetchVisualItem(*other.d, {{"id", {id}}}, ""));  // another app's ring item

  std::string sig = visualSignature(*win.d, "c1");
  EXPECT_TRUE(sig.starts_with("r:1:")) << sig;
  EXPECT_EQ(visualSignature(*win.d, "other"), "");
  // The signature on the atom must equal the one computed directly, since both describe the same
  // conversation.
  auto signed_ = attachVisualSig(*win.d, {meta}, "c1");
  EXPECT_EQ(signed_[0].Attrs.at("visualSig"), sig);
  EXPECT_FALSE(signed_[0].Attrs.contains("convId"));
}

TEST_F(RingVisuals, MergedWithTranscriptNewestFirstAndCut) {
  const std::string app = win.d->App();
  capture::Atom m;
  m.Name = "messages";
  m.Kind = "list";
  // Each file is dated one hour before the previous one, which fixes the expected order; the
  // picture recorded later at the current time must then come first.
  for (int i = 0; i < 24; ++i) {
    fs::path p = root / ("t" + std::to_string(i) + ".md");
    std::ofstream(p) << "# " << i;
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(i + 1));
    capture::Item row;
    row.Text = "wrote " + p.string();
    m.Items.push_back(std::move(row));
  }
  rememberTranscript(*win.d, {m});
  EXPECT_EQ(items().size(), 24u);
  recordRingVisual(pic(app, "", "fresh"));
  auto merged = items();
  ASSERT_EQ(merged.size(), 25u);
  EXPECT_EQ(std::string(merged[0].as_object().at("source").as_string()), "pasted");
  for (size_t i = 1; i < merged.size(); ++i)
    EXPECT_GE(merged[i - 1].as_object().at("modifiedAt").to_number<int64_t>(),
              merged[i].as_object().at("modifiedAt").to_number<int64_t>());
  // 40 more pictures leave the ring at its limit of 16, and the 24 transcript files are untouched
  // by that eviction.
  for (int i = 0; i < 40; ++i) recordRingVisual(pic(app, "", "r" + std::to_string(i)));
  EXPECT_EQ(items().size(), 16u + 24u);
}

TEST_F(RingVisuals, BrainTranscriptAndRingCutToSixty) {
  const std::string conv = "123e4567-e89b-12d3-a456-426614174000";
  fs::path brain = root / "store" / "antigravity" / "brain" / conv;
  fs::create_directories(brain);
  for (int i = 0; i < 60; ++i) std::ofstream(brain / ("b" + std::to_string(i) + ".md")) << "# " << i;
  capture::Atom m;
  m.Name = "messages";
  m.Kind = "list";
  for (int i = 0; i < 24; ++i) {
    fs::path p = root / ("t" + std::to_string(i) + ".md");
    std::ofstream(p) << "# " << i;
    capture::Item row;
    row.Text = p.string();
    m.Items.push_back(std::move(row));
  }
  std::string storeRoot = (root / "store").string();
  // The root is captured by value, and the hook is process-wide, so the end of the test puts it
  // back to null.
  setGravityStoreRoot([storeRoot](std::string_view) { return storeRoot; });
  testing::ChatWindow ag("com.google.antigravity");
  ag.env["HOME"] = root.string();
  setActiveGravityVisualCtx(*ag.d, {conv, "p", "t", "pane-1"});
  rememberTranscript(*ag.d, {m});
  auto count = [&] {
    auto r = fetchVisualsIndex(*ag.d, {}, "");
    EXPECT_TRUE(r && *r);
    return base::json::parse((*r)->Body)->as_object().at("items").as_array().size();
  };
  // 60 brain files and 24 transcript files: without a ring item the list is not cut to 60.
  EXPECT_EQ(count(), 84u);
  // Attached to the pane on screen (the index's default context).
  recordRingVisual(pic(ag.d->App(), "pane-1", "x"));
  // One ring item makes 85 candidates, and now the merged list is cut to 60.
  EXPECT_EQ(count(), 60u);
  // The ring's part follows the other visuals' part, after a bar.
  EXPECT_TRUE(visualSignature(*ag.d, "pane-1").find("|r:1:") != std::string::npos);
  setGravityStoreRoot(nullptr);
}

}  // namespace
}  // namespace apps

namespace apps {
namespace {

TEST(GravityVisualContext, TitleResolvesThroughTheCatalog) {
  const std::string a = "123e4567-e89b-12d3-a456-426614174000", b = "223e4567-e89b-12d3-a456-426614174000",
                    c = "323e4567-e89b-12d3-a456-426614174000";
  // The catalog captures this test's strings by reference, so it has to be removed before they go
  // out of scope.
  setGravityCatalog([&](std::string_view) {
    // The last entry has a matching title and the latest date; it would win if ids that are not
    // UUIDs were accepted.
    return std::vector<GravityCatalogConv>{{a, "web", "Parser refactor", "2026-01-01"},
                                           {b, "api", "parser refactor", "2026-01-02"},
                                           {c, "api", "Refactor the parser module", "2026-01-03"},
                                           {"not-a-uuid", "api", "Parser refactor", "2027-01-01"}};
  });
  struct {
    std::string_view project, title, want;
  } cases[] = {
      {"", "Parser refactor", b},            // equal scores: the later change
      {"web", " parser REFACTOR ", a},       // the project adds to the score
      {"api", "parser", ""},                 // too short to be contained
      {"", "the parser module", c},          // contained in the title
      {"", "", ""},
      {"", "Nothing like it", ""},
  };
  for (auto& k : cases)
    EXPECT_EQ(resolveGravityConvIDByTitle("com.google.antigravity", k.project, k.title), k.want) << k.title;
  // The catalog would match this title, but the bundle is another app's, so nothing is resolved.
  EXPECT_EQ(resolveGravityConvIDByTitle("com.openai.codex", "", "Parser refactor"), "");

  testing::ChatWindow ag("com.google.antigravity");
  // Padding is trimmed from the id, project and pane key, and a given id is kept without needing
  // the title.
  setActiveGravityVisualCtx(*ag.d, {" " + a + " ", " web ", "t", " pane "});
  EXPECT_EQ(activeVisualCtx(*ag.d).convID, a);
  EXPECT_EQ(activeVisualCtx(*ag.d).project, "web");
  EXPECT_EQ(activeVisualCtx(*ag.d).paneKey, "pane");
  // Without an id the title decides: a and b match equally, and b has the later date.
  setActiveGravityVisualCtx(*ag.d, {"", "", "Parser refactor", "pane"});
  EXPECT_EQ(activeVisualCtx(*ag.d).convID, b);
  setGravityCatalog(nullptr);
  // With the catalog gone the same title finds nothing, and the id found before must not linger.
  setActiveGravityVisualCtx(*ag.d, {"", "", "Parser refactor", "pane"});
  EXPECT_EQ(activeVisualCtx(*ag.d).convID, "");
}

TEST(GravityVisualContext, ThePaneOnScreenIsKeptAtEachScan) {
  testing::ChatWindow ag("com.google.antigravity");
  // Emptied first, so the pane key and title checked below can only come from the scan.
  setActiveGravityVisualCtx(*ag.d, {});
  ag.scanOutline(testing::fixtureOutline("gravity-two-panes"));
  VisualCtx ctx = activeVisualCtx(*ag.d);
  EXPECT_FALSE(ctx.paneKey.empty());
  EXPECT_FALSE(ctx.title.empty());
}

}  // namespace
}  // namespace apps
