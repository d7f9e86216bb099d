#include "agent/push.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "capture/atom.h"

namespace agent {
namespace {

capture::Atom listAtom(const std::string& name, std::vector<std::string> texts, capture::Attrs attrs = {},
                       std::string group = {}) {
  capture::Atom a;
  a.Name = name;
  a.Kind = "list";
  a.Attrs = std::move(attrs);
  for (auto& t : texts) {
    capture::Item it;
    it.Text = t;
    it.Group = group;
    a.Items.push_back(std::move(it));
  }
  return a;
}

capture::Atom textAtom(const std::string& name, const std::string& value) {
  capture::Atom a;
  a.Name = name;
  a.Kind = "text";
  a.Value = value;
  return a;
}

capture::Atom pressAtom(const std::string& name, const std::string& value) {
  capture::Atom a = textAtom(name, value);
  a.Kind = "press";
  return a;
}

scanBlocks blocksOf(const std::vector<capture::Atom>& atoms) {
  scanBlocks s;
  for (const auto& a : atoms) {
    s.order.push_back(a.Name);
    s.blocks[a.Name] = a.Block("x");
    if (a.Kind == "list" || a.Kind == "pick" || a.Kind == "term") s.chunks[a.Name] = a.itemChunks();
  }
  return s;
}

std::string join(const std::vector<std::string>& v, size_t from) {
  std::string s;
  for (size_t i = from; i < v.size(); ++i) s += v[i];
  return s;
}

TEST(Push, FirstScanIsWhole) {
  auto now = blocksOf({textAtom("a", "1"), textAtom("b", "2")});
  auto b = buildPush("x", now, nullptr, nullptr, false);
  EXPECT_EQ(b.text, "@=x\n" + now.blocks["a"] + now.blocks["b"]);
  EXPECT_EQ(b.changes.appeared, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(b.changes.changed.empty());
}

TEST(Push, EqualScanSendsNothing) {
  auto now = blocksOf({textAtom("a", "1"), listAtom("l", {"p", "q"})});
  auto b = buildPush("x", now, &now.blocks, &now.chunks, false);
  EXPECT_EQ(b.text, "");
  EXPECT_TRUE(b.changes.empty());
}

TEST(Push, WholeAfterLossCarriesEveryBlockAndRemovals) {
  auto before = blocksOf({textAtom("a", "1"), textAtom("b", "2"), textAtom("gone", "3")});
  auto now = blocksOf({textAtom("a", "1"), textAtom("b", "changed")});
  auto b = buildPush("x", now, &before.blocks, &before.chunks, true);
  EXPECT_EQ(b.text, "@=x\n" + now.blocks["a"] + now.blocks["b"] + "@-x/gone\n");
  EXPECT_EQ(b.changes.changed, std::vector<std::string>{"b"});
  EXPECT_EQ(b.changes.gone, std::vector<std::string>{"gone"});
}

TEST(Push, RemovalsSortedOnePerAtom) {
  auto before = blocksOf({textAtom("z", "1"), textAtom("m", "2"), textAtom("a", "3")});
  auto b = buildPush("x", blocksOf({}), &before.blocks, &before.chunks, false);
  EXPECT_EQ(b.changes.gone, (std::vector<std::string>{"a", "m", "z"}));
  EXPECT_NE(b.text.find("@-x/a\n"), std::string::npos);
  EXPECT_NE(b.text.find("@-x/m\n"), std::string::npos);
  EXPECT_NE(b.text.find("@-x/z\n"), std::string::npos);
  EXPECT_EQ(b.text.find("@="), std::string::npos);
}

// One changed atom, old -> new: the entry that buildPush writes.
struct deltaCase {
  const char* what;
  capture::Atom old, now;
  std::string want;  // "" means: the new block
};

std::vector<std::string> tenItems() {
  std::vector<std::string> v;
  for (int i = 0; i < 10; ++i) v.push_back("item number " + std::to_string(i) + " with some words");
  return v;
}

TEST(Push, ItemLevelEntries) {
  auto ten = tenItems();
  auto tenThird = ten;
  tenThird[2] = "changed";
  auto tenLate = ten;
  tenLate[8] = "changed";
  auto four = listAtom("l", {"a", "b", "c", "d"});
  auto late = listAtom("l", tenLate);
  std::vector<deltaCase> cases = {
      {"text value", textAtom("t", "old"), textAtom("t", "new"), ""},
      {"press value", pressAtom("p", "Send"), pressAtom("p", "Stop"), ""},
      {"item added at the end", listAtom("l", {"a", "b", "c"}), four, "@+x/l\n" + four.itemChunks()[3]},
      {"last item grows", listAtom("l", {"a", "b", "Hello"}), listAtom("l", {"a", "b", "Hello world"}),
       "@>x/l 2  world\n"},
      {"last item gains a line", listAtom("l", {"a", "Hello"}), listAtom("l", {"a", "Hello\nmore"}),
       "@>x/l 1 \n\tmore\n"},
      {"grows by two lines", listAtom("l", {"Hi"}), listAtom("l", {"Hi there\nsecond\nthird"}),
       "@>x/l 0  there\n\tsecond\n\tthird\n"},
      {"third of ten changed, tail small", listAtom("l", ten), listAtom("l", tenThird), ""},
      {"ninth of ten changed", listAtom("l", ten), late, "@~x/l 8\n" + join(late.itemChunks(), 8)},
      {"last item lost", listAtom("l", ten), listAtom("l", std::vector<std::string>(ten.begin(), ten.end() - 1)),
       "@~x/l 9\n"},
      {"attributes changed", listAtom("l", {"a", "b"}, {{"state", "on"}}), listAtom("l", {"a", "b"}, {{"state", "off"}}),
       ""},
      {"escaped first line never grows", listAtom("l", {"a", "@b"}), listAtom("l", {"a", "@bc"}), "@~x/l 1\n\\@bc\n"},
      {"group of last item changes", listAtom("l", {"a"}, {}, "me"), listAtom("l", {"ab"}, {}, "them"),
       "@~x/l 0\n# them\nab\n"},
      {"shrinking last item", listAtom("l", {"a", "Hello world"}), listAtom("l", {"a", "Hello"}), "@~x/l 1\nHello\n"},
  };
  for (auto& c : cases) {
    auto before = blocksOf({c.old});
    auto now = blocksOf({c.now});
    auto b = buildPush("x", now, &before.blocks, &before.chunks, false);
    std::string want = c.want.empty() ? now.blocks[c.now.Name] : c.want;
    EXPECT_EQ(b.text, want) << c.what;
    EXPECT_EQ(b.changes.changed, std::vector<std::string>{c.now.Name}) << c.what;
  }
}

TEST(Push, ThirdOfTenChangedUsesTildeWhenTailIsSmall) {
  // Long items before the change make the tail at most half of the block.
  std::vector<std::string> items;
  for (int i = 0; i < 10; ++i) items.push_back(i < 3 ? std::string(400, 'a' + i) : "short " + std::to_string(i));
  auto changed = items;
  changed[2] = std::string(400, 'z');
  auto now = listAtom("l", changed);
  auto before = blocksOf({listAtom("l", items)});
  auto b = buildPush("x", blocksOf({now}), &before.blocks, &before.chunks, false);
  EXPECT_EQ(b.text, "@~x/l 2\n" + join(now.itemChunks(), 2));
}

TEST(Push, ListThatWasNotListLikeSendsBlock) {
  auto before = blocksOf({textAtom("l", "x")});
  auto now = blocksOf({listAtom("l", {"a"})});
  EXPECT_EQ(buildPush("x", now, &before.blocks, &before.chunks, false).text, now.blocks["l"]);
}

TEST(Push, MergeKeepsOrderAndDropsRepeats) {
  diff a{{"x", "y"}, {"n"}, {}};
  diff b{{"y", "z"}, {}, {"g"}};
  EXPECT_EQ(merge(a, b), (diff{{"x", "y", "z"}, {"n"}, {"g"}}));
}

// Blocks kept from the last sync are the ones writing the atom again gives, whichever of its
// written fields changed; a kind that stops being list-like loses its chunks, and an atom that is
// gone leaves the cache.
TEST(Push, KeptBlocksAreWhatWritingGives) {
  capture::Atom base = listAtom("l", {"a", "b"}, {{"k", "1"}}, "g");
  auto changed = [&](auto edit) {
    capture::Atom a = base;
    edit(a);
    return a;
  };
  std::vector<capture::Atom> nexts = {
      base,
      changed([](capture::Atom& a) { a.Items[1].Text = "c"; }),
      changed([](capture::Atom& a) { a.Items[0].Group = "h"; }),
      changed([](capture::Atom& a) { a.Items[0].Attrs["v"] = "2"; }),
      changed([](capture::Atom& a) { a.Items.pop_back(); }),
      changed([](capture::Atom& a) { a.Attrs["k"] = "2"; }),
      changed([](capture::Atom& a) { a.Value = "v"; }),
      changed([](capture::Atom& a) { a.Kind = "text"; }),
      changed([](capture::Atom& a) { a.Items[0].ref = 7; }),  // not written: the block stays
  };
  for (size_t i = 0; i < nexts.size(); ++i) {
    atomCache last, next;
    scanBlocks first;
    addBlock(first, "x", base, true, last, next);
    addBlock(first, "x", textAtom("m", "gone next"), false, last, next);
    last = std::move(next);
    next.clear();
    scanBlocks now;
    const capture::Atom& a = nexts[i];
    bool list = a.Kind == "list";
    addBlock(now, "x", a, list, last, next);
    EXPECT_EQ(now.blocks.at("l"), a.Block("x")) << i;
    if (list)
      EXPECT_EQ(now.chunks.at("l"), a.itemChunks()) << i;
    else
      EXPECT_FALSE(now.chunks.contains("l")) << i;
    EXPECT_EQ(next.size(), 1u);
    EXPECT_EQ(last.size(), 1u);  // "m", dropped with last
  }
}

// Atoms kept as the last push holds them give the push and the pushed state that writing every
// atom gives: unchanged, then changed, gone, back, a list that turns into text, whole pushes.
TEST(Push, KeptAtomsPushAsWrittenOnes) {
  struct scan {
    std::vector<capture::Atom> atoms;
    std::vector<std::string> kept;  // the source says these are as in the scan before
    bool whole = false;
  };
  capture::Atom l = listAtom("l", {"a", "b"}), l2 = listAtom("l", {"a", "b", "c"});
  std::vector<scan> scans = {
      {{l, textAtom("t", "1"), textAtom("g", "x")}, {}},
      {{l, textAtom("t", "1"), textAtom("g", "x")}, {"l", "t", "g"}},
      {{l, textAtom("t", "2")}, {"l"}},                 // g gone, t changed
      {{l, textAtom("t", "2"), textAtom("g", "y")}, {"l", "t"}, true},
      {{l2, textAtom("t", "2"), textAtom("g", "y")}, {"t", "g"}},
      {{textAtom("l", "now text"), textAtom("t", "2")}, {"t"}},
      {{listAtom("l", {"z"}), textAtom("t", "2")}, {"t"}, true},
      {{listAtom("l", {"z"}), textAtom("t", "2")}, {"l", "t"}},
  };
  blockMap plainLast, keptLast;
  chunkMap plainChunks, keptChunks;
  atomCache plainCache, keptCache;
  bool first = true;
  for (size_t i = 0; i < scans.size(); ++i) {
    const scan& sc = scans[i];
    scanBlocks plain, kept;
    atomCache plainNext, keptNext;
    for (const auto& a : sc.atoms) {
      bool list = a.Kind == "list";
      plain.order.push_back(a.Name);
      addBlock(plain, "x", a, list, plainCache, plainNext);
      kept.order.push_back(a.Name);
      bool same = std::find(sc.kept.begin(), sc.kept.end(), a.Name) != sc.kept.end();
      if (!(same && keptLast.contains(a.Name) && keepBlock(kept, a.Name, keptCache, keptNext)))
        addBlock(kept, "x", a, list, keptCache, keptNext);
    }
    plainCache = std::move(plainNext);
    keptCache = std::move(keptNext);
    auto p = buildPush("x", plain, first ? nullptr : &plainLast, first ? nullptr : &plainChunks, sc.whole);
    auto k = buildPush("x", kept, first ? nullptr : &keptLast, first ? nullptr : &keptChunks, sc.whole);
    EXPECT_EQ(k.text, p.text) << i;
    EXPECT_EQ(k.changes, p.changes) << i;
    plainLast = std::move(plain.blocks);
    plainChunks = std::move(plain.chunks);
    keepPushed(keptLast, keptChunks, std::move(kept));
    EXPECT_EQ(keptLast, plainLast) << i;
    EXPECT_EQ(keptChunks, plainChunks) << i;
    first = false;
  }
}

}  // namespace
}  // namespace agent
