#include "apps/chat_transcript.h"

#include <gtest/gtest.h>

#include "apps/chat_testing.h"
#include "base/utf8.h"

namespace apps {
namespace {

using capture::Dump;
using capture::Item;
using capture::Node;

const Node* titled(const Dump& d, std::string_view title) {
  for (const Node& n : d.Nodes)
    if (n.Title == title) return &n;
  return nullptr;
}

// "group|text|attrs" per item, attributes as k=v in key order.
std::vector<std::string> lines(const std::vector<Item>& items) {
  std::vector<std::string> out;
  for (const Item& it : items) {
    std::string l = it.Group + "|" + it.Text + "|";
    for (const auto& [k, v] : it.Attrs) l += k + "=" + v + ";";
    out.push_back(l);
  }
  return out;
}

Transcript read(std::string_view app, const std::string& outline, const NodeFilter& keep = nullptr) {
  static Dump dump;  // the items point at nothing, but the first text and walk need the tree alive
  dump = testing::outlineDump(outline);
  return tarnTranscript(app, titled(dump, "Log"), nullptr, keep);
}

TEST(Transcript, MissingRootReadsNothing) {
  Transcript t = tarnTranscript("codex", nullptr, nullptr, nullptr);
  EXPECT_TRUE(t.items.empty());
  EXPECT_EQ(t.first, "");
}

// A turn grows until its joined text would pass the item limit, then goes on in parts.
TEST(Transcript, LongTurnsSplitIntoParts) {
  std::string big(7000, 'a'), mid(7000, 'b'), tail(3000, 'c');
  std::string outline = "Group \"Log\"\n"
                        "  Group sub=DocumentArticle\n"
                        "    Group\n"
                        "      StaticText v=\"" + big + "\"\n"
                        "    Group\n"
                        "      StaticText v=\"" + mid + "\"\n"
                        "      StaticText v=\"" + tail + "\"\n"
                        "  Group sub=DocumentArticle\n"
                        "    StaticText v=\"next turn\"\n";
  Transcript t = read("claude", outline);
  ASSERT_EQ(t.items.size(), 3u);
  EXPECT_EQ(t.items[0].Text, big + "\n" + mid);
  EXPECT_EQ(t.items[0].Attrs, (capture::Attrs{{"turnPart", "1"}}));
  EXPECT_EQ(t.items[1].Text, tail);
  // Both texts share their paragraph: the part continues on the same line.
  EXPECT_EQ(t.items[1].Attrs, (capture::Attrs{{"turnJoin", "space"}, {"turnPart", "2"}}));
  EXPECT_TRUE(t.items[2].Attrs.empty());
  EXPECT_EQ(t.first, big);

  // A single text over the limit is cut; a LongText the value begins is read whole.
  std::string huge(kTranscriptItemChars + 5, 'x');
  Transcript cut = read("codex", "Group \"Log\"\n  StaticText v=\"" + huge + "\"\n");
  EXPECT_EQ(cut.items.at(0).Text, std::string(kTranscriptItemChars, 'x') + "…");
}

TEST(Transcript, TextsOutsideTurnsStandAloneAndStylesBecomeSpans) {
  std::string outline = R"(Group "Log"
  Group
    StaticText v="plain	tab"
    Group sub=CodeStyleGroup
      StaticText v="code"
  Group sub=DocumentArticle
    Group
      StaticText v="see"
      Group sub=StrongStyleGroup
        StaticText v="bold"
      Link
        StaticText v="link"
      Group sub=CodeStyleGroup
        Group sub=StrongStyleGroup
          StaticText v="still code"
    Heading "Title"
      StaticText v="Title"
    TextField v="typed"
    Button "Copy"
      StaticText v="Copy"
)";
  EXPECT_EQ(lines(read("claude", outline).items),
            (std::vector<std::string>{"|plain tab|", "|code|spans=c0:4;",
                                      "|see bold link still code\nTitle|spans=b4:8,c14:24,h25:30;"}));
}

// A styled text beyond the span limit joins without a span.
TEST(Transcript, SpanLimit) {
  std::string outline = "Group \"Log\"\n  Group sub=DocumentArticle\n    Group\n";
  for (int k = 0; k < kTranscriptSpansMax + 2; ++k)
    outline += "      Group sub=CodeStyleGroup\n        StaticText v=\"x\"\n";
  Transcript t = read("claude", outline);
  ASSERT_EQ(t.items.size(), 1u);
  std::string spans = t.items[0].Attrs.at("spans");
  EXPECT_EQ(std::count(spans.begin(), spans.end(), ',') + 1, kTranscriptSpansMax);
  EXPECT_EQ(base::utf8::count(t.items[0].Text), 2u * (kTranscriptSpansMax + 2) - 1);
}

// keep refuses a container, not what lies inside it; nested web areas are never read.
TEST(Transcript, KeepDecidesPerNode) {
  std::string outline = R"(Group "Log"
  Group "refused"
    StaticText v="kept inside"
    StaticText "refused too" v="dropped"
  WebArea
    StaticText v="embedded"
)";
  Transcript t = read("codex", outline, [](const Node& n) { return n.Title != "refused" && n.Title != "refused too"; });
  EXPECT_EQ(lines(t.items), (std::vector<std::string>{"|kept inside|"}));
}

// Messages with the same time keep their places in the tree: nothing sorts them by time.
TEST(Transcript, EqualTimesKeepTreeOrder) {
  auto message = [](std::string who, std::string text) {
    return "  Group sub=DocumentArticle t=\"" + who + " 9:05:12\"\n"
           "    Group sub=DocumentArticle t=\"" + who + " wrote\"\n"
           "      Group\n        StaticText v=\"" + who + "\"\n"
           "      Group\n        StaticText v=\"" + text + "\"\n"
           "    Group sub=TimeGroup d=\"9:05:12\"\n";
  };
  std::string a = message("You", "first"), b = message("Grok", "second");
  EXPECT_EQ(lines(read("grok", "Group \"Log\"\n" + a + b).items), (std::vector<std::string>{"我|first|", "them|second|"}));
  EXPECT_EQ(lines(read("grok", "Group \"Log\"\n" + b + a).items), (std::vector<std::string>{"them|second|", "我|first|"}));
}

Item sized(size_t textBytes, capture::Attrs attrs = {}) {
  Item it;
  it.Text = std::string(textBytes, 'x');
  it.Attrs = std::move(attrs);
  it.ref = -1;
  return it;
}

TEST(Transcript, TailWithinItemCountAndBudget) {
  struct Case {
    const char* what;
    std::vector<Item> items;
    size_t kept;
  };
  std::vector<Item> many(500, sized(10));
  std::vector<Item> longNewest(10, sized(10));
  for (int k = 0; k < 3; ++k) longNewest.push_back(sized(200000));
  std::vector<Item> oneHuge{sized(400000), sized(200000)};
  std::vector<Item> parts(3, sized(100, {{"turnPart", "2"}}));
  const Case cases[] = {
      {"500 short items", many, kTranscriptTailItems},
      {"long newest items", longNewest, 2},
      {"the newest item stays when the older one does not fit", oneHuge, 1},
      {"parts cost more", parts, 3},
  };
  for (const Case& c : cases) {
    std::vector<Item> tail = recentTranscript(c.items);
    EXPECT_EQ(tail.size(), c.kept) << c.what;
    // Whole items, the newest ones, in their order.
    for (size_t k = 0; k < tail.size(); ++k)
      EXPECT_EQ(tail[k].Text, c.items[c.items.size() - tail.size() + k].Text) << c.what;
  }
  // The cut falls between two items: a byte more and the older one is left out.
  std::vector<Item> edge{sized(1000), sized(static_cast<size_t>(kTranscriptTailBudget) - 1000 - 2 * kTranscriptItemCost)};
  EXPECT_EQ(recentTranscript(edge).size(), 2u);
  edge[0].Text += "x";
  EXPECT_EQ(recentTranscript(edge).size(), 1u);
}

}  // namespace
}  // namespace apps
