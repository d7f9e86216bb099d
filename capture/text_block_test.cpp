#include <gtest/gtest.h>

#include "base/lines.h"
#include "capture/atom.h"

namespace capture {
namespace {

// Reads a block back by the line classes the relay relies on: header, continuation (tab),
// group ("#" or "# …"), item line (one leading backslash removed).
Atom readBlock(std::string_view block, std::string& app) {
  Atom a;
  std::vector<std::string_view> lines;
  for (std::string_view line : base::splitLines(block)) {
    EXPECT_TRUE(line.ends_with('\n')) << "every line ends in a line feed";
    lines.push_back(base::withoutNewline(line));
  }
  auto splitAttrs = [](std::string_view line, Attrs& attrs) {
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return line;
    std::string_view rest = line.substr(tab + 1);
    while (!rest.empty()) {
      size_t sp = rest.find(' ');
      std::string_view kv = rest.substr(0, sp);
      size_t eq = kv.find('=');
      attrs[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
      rest = sp == std::string_view::npos ? "" : rest.substr(sp + 1);
    }
    return line.substr(0, tab);
  };
  EXPECT_FALSE(lines.empty());
  std::string_view head = splitAttrs(lines[0], a.Attrs);
  EXPECT_EQ(head[0], '@');
  head.remove_prefix(1);
  size_t slash = head.find('/');
  app = head.substr(0, slash);
  head.remove_prefix(slash + 1);
  size_t sp = head.find(' ');
  a.Name = head.substr(0, sp);
  head.remove_prefix(sp + 1);
  sp = head.find(' ');
  a.Kind = head.substr(0, sp);
  if (sp != std::string_view::npos) a.Value = head.substr(sp + 1);
  std::string group;
  std::string* text = &a.Value;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    EXPECT_NE(l.substr(0, 1), "@");
    if (l.starts_with('\t')) {
      *text += '\n';
      *text += l.substr(1);
    } else if (l == "#" || l.starts_with("# ")) {
      group = l.size() > 2 ? l.substr(2) : "";
    } else {
      Item it;
      it.Group = group;
      std::string_view t = splitAttrs(l, it.Attrs);
      if (t.starts_with('\\')) t.remove_prefix(1);
      it.Text = t;
      a.Items.push_back(std::move(it));
      text = &a.Items.back().Text;
    }
  }
  return a;
}

Item item(std::string text, std::string group = "", Attrs attrs = {}) {
  Item it;
  it.Text = std::move(text);
  it.Group = std::move(group);
  it.Attrs = std::move(attrs);
  return it;
}

TEST(TextBlock, SixLineExample) {
  Atom a;
  a.Name = "threads";
  a.Kind = "list";
  a.Attrs = {{"state", "closed"}};
  a.Items = {item("Plan", "Today"), item("@home", "Today"), item("Old", "", {{"time", "3 days"}})};
  const std::string want =
      "@codex/threads list\tstate=closed\n"
      "# Today\n"
      "Plan\n"
      "\\@home\n"
      "#\n"
      "Old\ttime=3_days\n";
  EXPECT_EQ(a.Block("codex"), want);
  auto chunks = a.itemChunks();
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0], "# Today\nPlan\n");
  EXPECT_EQ(chunks[1], "\\@home\n");
  EXPECT_EQ(chunks[2], "#\nOld\ttime=3_days\n");

  std::string app;
  Atom back = readBlock(want, app);
  EXPECT_EQ(app, "codex");
  EXPECT_EQ(back.Block(app), want);
}

TEST(TextBlock, HeaderAndValueLines) {
  struct Case {
    const char* what;
    std::string value;
    Attrs attrs;
    std::string want;
  } cases[] = {
      {"empty value, no attributes", "", {}, "@app/n text\n"},
      {"two lines", "a\nb", {}, "@app/n text a\n\tb\n"},
      {"leading line feed", "\nb\nc", {}, "@app/n text \n\tb\n\tc\n"},
      {"crlf and tab", "x\r\ny\tz", {}, "@app/n text x\n\ty z\n"},
      {"first value line never escaped", "@x", {}, "@app/n text @x\n"},
      {"attributes on the header only", "a\nb", {{"k", "v"}}, "@app/n text a\tk=v\n\tb\n"},
      {"empty attribute values write no tab", "v", {{"a", ""}, {"b", ""}}, "@app/n text v\n"},
      {"value only a carriage return", "\r", {}, "@app/n text \n"},
      {"trailing line feed", "a\n", {}, "@app/n text a\n\t\n"},
  };
  for (const auto& c : cases) {
    Atom a;
    a.Name = "n";
    a.Kind = "text";
    a.Value = c.value;
    a.Attrs = c.attrs;
    EXPECT_EQ(a.Block("app"), c.want) << c.what;
  }
}

TEST(TextBlock, AttributeText) {
  EXPECT_EQ(attrText({{"b", "x y"}, {"a", "1"}, {"c", ""}}), "a=1 b=x_y");
  EXPECT_EQ(attrText({{"a", "  lead\t\ttrail \n"}}), "a=lead_trail");
  EXPECT_EQ(attrText({{"a", " \u3000 "}}), "a=");  // only white space
  EXPECT_EQ(attrText({{"a", "x\u00A0y"}}), "a=x_y");
  EXPECT_EQ(attrText({{"B", "1"}, {"a", "2"}, {"\xc3\xa9", "3"}}), "B=1 a=2 \xc3\xa9=3");  // byte order
  EXPECT_EQ(attrText({}), "");
}

TEST(TextBlock, ItemLines) {
  Atom a;
  a.Name = "l";
  a.Kind = "list";
  a.Items = {item(""),          item("", "", {{"k", "v"}}), item("@at"),      item("#hash"),
             item("\\back"),    item(" blank"),             item("one\ntwo"), item("\n@second"),
             item("x\r\n\ty")};
  const std::string want =
      "@s/l list\n"
      "\\\n"
      "\\\tk=v\n"
      "\\@at\n"
      "\\#hash\n"
      "\\\\back\n"
      " blank\n"
      "one\n\ttwo\n"
      "\\\n\t@second\n"
      "x\n\t y\n";
  EXPECT_EQ(a.Block("s"), want);
  std::string app;
  Atom back = readBlock(want, app);
  ASSERT_EQ(back.Items.size(), a.Items.size());
  EXPECT_EQ(back.Items[2].Text, "@at");
  EXPECT_EQ(back.Items[4].Text, "\\back");
  EXPECT_EQ(back.Items[7].Text, "\n@second");
  EXPECT_EQ(back.Block(app), want);
}

TEST(TextBlock, GroupLines) {
  Atom a;
  a.Name = "g";
  a.Kind = "list";
  a.Items = {item("1", "A"), item("2", "A"), item("3"), item("4", "B")};
  EXPECT_EQ(a.Block("x"), "@x/g list\n# A\n1\n2\n#\n3\n# B\n4\n");

  a.Items = {item("1"), item("2")};
  EXPECT_EQ(a.Block("x"), "@x/g list\n1\n2\n");

  a.Items = {item("1", "Today  ")};
  EXPECT_EQ(a.Block("x"), "@x/g list\n# Today\n1\n");

  a.Items = {item("1", "   ")};
  EXPECT_EQ(a.Block("x"), "@x/g list\n#\n1\n");

  // A group stays on its line: a read heading cannot forge an atom or an item.
  a.Items = {item("1", "x\n@x/evil press\r\n\tq")};
  std::string block = a.Block("x");
  EXPECT_EQ(block, "@x/g list\n# x @x/evil press  q\n1\n");
  std::string app;
  EXPECT_EQ(readBlock(block, app).Items.size(), 1u);
}

TEST(TextBlock, KindVerbs) {
  EXPECT_TRUE(kindAdmits("list", "open"));
  EXPECT_TRUE(kindAdmits("list", "act"));
  EXPECT_TRUE(kindAdmits("view", "press_at"));
  EXPECT_TRUE(kindAdmits("term", "key"));
  EXPECT_FALSE(kindAdmits("text", "press"));
  EXPECT_FALSE(kindAdmits("press", "set"));
  EXPECT_FALSE(kindAdmits("nope", "press"));
  EXPECT_EQ(kindVerbs().size(), 7u);
}

}  // namespace
}  // namespace capture
