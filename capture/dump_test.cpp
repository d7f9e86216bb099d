/*
 * Exercises the capture dump: linking a flat, depth-tagged node list into a tree, decoding it from
 * JSON text or a file, applying patches, and deriving labels and texts from nodes. Link and patch
 * tests start from withDepths, whose nodes are titled by position, so a moved or replaced node
 * shows by its title. Tree checks compare addresses, because parent and kids point at elements of
 * the same Nodes vector.
 */
#include "capture/dump.h"

#include <gtest/gtest.h>

#include "capture/testing.h"

namespace capture {
namespace {

using testing::sourceDir;

// Titles nodes n0, n1, … since the title is taken before the push. link runs after the last
// push_back, as growing the vector moves the nodes that parent and kids point at.
Dump withDepths(std::initializer_list<int> depths) {
  Dump d;
  for (int depth : depths) {
    Node n;
    n.Depth = depth;
    n.Role = "AXGroup";
    n.Title = "n" + std::to_string(d.Nodes.size());
    d.Nodes.push_back(n);
  }
  d.link();
  return d;
}

TEST(DumpLink, TwoRoots) {
  // Node 0 owns 1 and 3, node 1 owns 2, and node 4 is a second root. end is the index one past a
  // node's last descendant, so node 0 ends at 4 and node 1 at 3.
  Dump d = withDepths({0, 1, 2, 1, 0});
  const auto& n = d.Nodes;
  EXPECT_EQ(n[0].end, 4);
  EXPECT_EQ(n[1].end, 3);
  ASSERT_EQ(n[1].kids.size(), 1u);
  EXPECT_EQ(n[1].kids[0], &n[2]);
  ASSERT_EQ(n[0].kids.size(), 2u);
  EXPECT_EQ(n[0].kids[1], &n[3]);
  EXPECT_EQ(n[3].parent, &n[0]);
  EXPECT_EQ(n[4].parent, nullptr);
  EXPECT_EQ(n[4].end, 5);
  EXPECT_EQ(n[2].i, 2);
}

TEST(DumpLink, DepthsNeedNotRiseByOne) {
  // The parent is the nearest earlier node of smaller depth: both nodes at depth 3 hang from node
  // 0, and equal depth makes them siblings.
  Dump d = withDepths({0, 3, 3});
  EXPECT_EQ(d.Nodes[1].parent, &d.Nodes[0]);
  EXPECT_EQ(d.Nodes[2].parent, &d.Nodes[0]);
  EXPECT_TRUE(d.Nodes[1].kids.empty());
  EXPECT_EQ(d.Nodes[1].end, 2);
}

TEST(DumpLink, CopyPointsIntoItsOwnNodes) {
  Dump a = withDepths({0, 1, 1});
  // Set before the copy, as link() clears used: a copy must aim its pointers at its own nodes and
  // still keep this mark.
  a.Nodes[1].used = true;
  Dump b = a;
  EXPECT_EQ(b.Nodes[1].parent, &b.Nodes[0]);
  EXPECT_EQ(b.Nodes[0].kids[1], &b.Nodes[2]);
  EXPECT_TRUE(b.Nodes[1].used);
  Dump c;
  c = b;
  EXPECT_EQ(c.Nodes[2].parent, &c.Nodes[0]);
}

TEST(DumpDecode, LenientTexts) {
  struct Case {
    std::string json, want;
  } cases[] = {
      {R"("x")", "x"},     {"12", "12"},        {"true", "true"}, {"false", "false"},
      {"0.5", "0.5"},      {"-3", "-3"},        {"1e21", "1000000000000000000000"},
      {"1.5e-7", "0.00000015"}, {"2.0", "2"},   {"null", "keep"}, {R"({"a":1})", "keep"},
      {"[1]", "keep"},
  };
  for (const auto& c : cases) {
    // The raw JSON value becomes the second node's title. A want of "keep" stands for a value that
    // leaves the field alone, so that title stays empty and nothing carries over from the first
    // node.
    auto d = LoadDump(R"({"nodes":[{"title":"keep","desc":"keep"},{"title":)" + c.json + R"(}]})");
    ASSERT_TRUE(d) << c.json << ": " << d.error().text();
    EXPECT_EQ(d->Nodes[1].Title, c.want == "keep" ? "" : c.want) << c.json;
  }
  // A later member overrides an earlier one; null leaves the earlier value.
  auto d = LoadDump(R"({"nodes":[{"title":"a","TITLE":null,"Desc":"b","desc":7}]})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Nodes[0].Title, "a");
  EXPECT_EQ(d->Nodes[0].Desc, "7");
}

TEST(DumpDecode, Errors) {
  EXPECT_FALSE(LoadDump("{"));
  // Unlike titles, a depth is not read leniently: text there fails the whole dump.
  EXPECT_FALSE(LoadDump(R"({"nodes":[{"depth":"x"}]})"));
  EXPECT_FALSE(LoadDump(R"({"nodes":{}})"));
  EXPECT_FALSE(LoadDump(R"({"nodes":[{"title":[1,}]})"));
  EXPECT_FALSE(LoadDump("[]"));
  EXPECT_TRUE(LoadDump(R"({"nodes":[]} trailing)"));
}

TEST(DumpDecode, FileFixture) {
  auto d = readDumpFile(sourceDir() + "/testdata/dumps/notes-window.json");
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->Bundle, "com.example.notes");
  EXPECT_EQ(d->Version, "4.2");
  EXPECT_EQ(d->WindowScope, "w:17");
  EXPECT_FALSE(d->Locked);
  ASSERT_EQ(d->Nodes.size(), 7u);
  EXPECT_EQ(d->Nodes[4].Value, "12");
  EXPECT_TRUE(d->Nodes[4].Settable);
  EXPECT_EQ(d->Nodes[3].ID, "new-note");
  EXPECT_EQ(d->Nodes[3].label(), "New note");
  EXPECT_EQ(d->Nodes[5].label(), "Close");
  EXPECT_EQ(d->Nodes[0].end, 6);
  EXPECT_EQ(d->Nodes[6].parent, nullptr);
  ASSERT_EQ(d->Nodes[0].Frame.size(), 4u);
  EXPECT_EQ(d->Nodes[0].Frame[2], 800);

  auto missing = readDumpFile(sourceDir() + "/testdata/dumps/absent.json");
  EXPECT_FALSE(missing);
}

std::vector<PatchOp> patchOf(std::string_view json) {
  auto v = base::json::parse(json);
  EXPECT_TRUE(v);
  auto p = decodePatch(*v);
  EXPECT_TRUE(p) << (p ? "" : p.error().text());
  return p ? *p : std::vector<PatchOp>{};
}

TEST(DumpApply, Splice) {
  Dump d = withDepths({0, 1, 1, 1, 1});
  // Drops n2 and puts two nodes in its place: 5 - 1 + 2 = 6, the count passed to apply. n3 thus
  // moves to index 4, and y, one level deeper, hangs from x.
  auto ops = patchOf(R"([{"at":2,"del":1,"nodes":[{"depth":1,"title":"x"},{"depth":2,"title":"y"}]}])");
  EXPECT_TRUE(d.apply(ops, 6));
  ASSERT_EQ(d.Nodes.size(), 6u);
  EXPECT_EQ(d.Nodes[2].Title, "x");
  EXPECT_EQ(d.Nodes[3].Title, "y");
  EXPECT_EQ(d.Nodes[3].parent, &d.Nodes[2]);
  EXPECT_EQ(d.Nodes[4].Title, "n3");
  EXPECT_EQ(d.Nodes[0].end, 6);
}

TEST(DumpApply, Failures) {
  struct Case {
    const char* what;
    std::string patch;
    // Node count the patch must leave; apply reports failure on a mismatch even when each
    // operation fits, as with 5 - 1 + 3 = 7 against 6.
    int64_t expected;
    bool ok;
  } cases[] = {
      {"set at the count", R"([{"set":5,"node":{"depth":1}}])", 5, false},
      {"set negative", R"([{"set":-1,"node":{"depth":1}}])", 5, false},
      {"set in range", R"([{"set":4,"node":{"depth":1,"title":"z"}}])", 5, true},
      {"at beyond the end", R"([{"at":6,"del":0,"nodes":[]}])", 5, false},
      {"at the end appends", R"([{"at":5,"del":0,"nodes":[{"depth":0}]}])", 6, true},
      {"negative del", R"([{"at":1,"del":-1}])", 5, false},
      {"del beyond the end", R"([{"at":3,"del":3}])", 5, false},
      {"huge del", R"([{"at":1,"del":9223372036854775807}])", 5, false},
      {"clean but wrong count", R"([{"at":2,"del":1,"nodes":[{"depth":1},{"depth":1},{"depth":1}]}])", 6, false},
      {"set without node does nothing", R"([{"set":1}])", 5, true},
      {"empty operation does nothing", R"([{}])", 5, true},
      {"delete only", R"([{"at":0,"del":2}])", 3, true},
  };
  for (const auto& c : cases) {
    Dump d = withDepths({0, 1, 1, 1, 1});
    // With del at the int64 maximum, at + del would overflow, so the range has to be tested
    // without that sum.
    EXPECT_EQ(d.apply(patchOf(c.patch), c.expected), c.ok) << c.what;
    // Always relinked, whatever happened.
    for (size_t k = 0; k < d.Nodes.size(); ++k) EXPECT_EQ(d.Nodes[k].i, static_cast<int>(k)) << c.what;
  }
  Dump d = withDepths({0, 1});
  EXPECT_TRUE(d.apply(patchOf(R"([{"set":1,"node":{"depth":1,"title":"z"}}])"), 2));
  EXPECT_EQ(d.Nodes[1].Title, "z");
  EXPECT_EQ(d.Nodes[1].parent, &d.Nodes[0]);
}

TEST(DumpText, LabelAndText) {
  Node n;
  n.Title = "   ";
  n.Desc = "Send";
  EXPECT_EQ(n.label(), "Send");
  n.Title = " a \t b ";
  EXPECT_EQ(n.label(), "a b");

  // Static text prefers Value and falls back to Title; a heading does the reverse, and the button
  // takes its label over its value.
  Node st;
  st.Role = "AXStaticText";
  st.Value = " Hi ";
  EXPECT_EQ(st.text(), "Hi");
  st.Value = "  ";
  st.Title = "T";
  EXPECT_EQ(st.text(), "T");

  Node h;
  h.Role = "AXHeading";
  h.Title = "Top";
  h.Value = "x";
  EXPECT_EQ(h.text(), "Top");
  h.Title = "";
  EXPECT_EQ(h.text(), "x");

  Node b;
  b.Role = "AXButton";
  b.Value = "v";
  b.Desc = "d";
  EXPECT_EQ(b.text(), "d");
}

TEST(DumpText, CollapseSpaces) {
  struct Case {
    std::string in, want;
    // True also demands that spacesCollapsed accept the input; false leaves its answer open.
    bool clean;
  } cases[] = {
      {"\ta  b", "a b", false},
      {"a b c", "a b c", true},
      {"", "", true},
      {" a", "a", false},
      {"a ", "a", false},
      {"a\nb", "a b", false},
      {"a\u00A0b", "a b", false},
      {"a\u3000b", "a b", false},
      {"\u00E9t\u00E9", "\u00E9t\u00E9", false},  // 0xC3 lead: clean, no slow path needed
      {"\u00A9", "\u00A9", false},                 // 0xC2 lead byte takes the slow path, same text
      {"\u4F60\u597D", "\u4F60\u597D", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(collapseSpaces(c.in), c.want) << c.in;
    if (c.clean) {
      EXPECT_TRUE(spacesCollapsed(c.in)) << c.in;
    }
  }
  EXPECT_TRUE(spacesCollapsed("\u00E9t\u00E9"));
  // False means undecided here: © is C2 A9 and shares its lead byte with the no-break space C2 A0.
  EXPECT_FALSE(spacesCollapsed("\u00A9"));
  EXPECT_TRUE(spacesCollapsed("\u4F60"));  // 0xE4 lead: clean
}

}  // namespace
}  // namespace capture
