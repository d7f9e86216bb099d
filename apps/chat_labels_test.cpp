#include "apps/chat_labels.h"

#include <gtest/gtest.h>

#include "capture/dump_outline.h"

namespace apps {

using capture::Attrs;
using capture::Dump;
using capture::Node;

namespace {

TEST(ChatLabels, ComposerLabels) {
  struct Case {
    const char* app;
    const char* label;
    bool composer;
  };
  const Case cases[] = {
      {"codex", "Ask Codex", true},
      {"codex", "  Ask\u200b   Codex… ", true},          // zero width, runs of blanks, an ellipsis
      {"codex", "随心输入。", true},
      {"codex", "Ask Codex anything about the repo", true},  // by prefix
      {"codex", "Send a message to wake the agent", true},
      {"codex", "在\u201C项目 A\u201D中新建聊天", true},
      {"codex", "在\"alpha\"中新建聊天", true},
      {"codex", "在项目 alpha 中新建聊天", false},          // no quotation mark after 在
      {"codex", "Message", false},
      {"codex", "", false},
      {"claude", "Message Claude", true},
      {"claude", "回复 Claude", true},
      {"claude", "Ask Codex", false},
      {"grok", "Ask anything...", true},
      {"grokweb", "问问 Grok", true},
      {"antigravity", "Message input", true},
      {"antigravity", "Message", false},
      {"notes", "Ask Codex", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isNamedComposer(c.app, c.label), c.composer) << c.app << " " << c.label;
}

TEST(ChatLabels, Normalisation) {
  EXPECT_EQ(normalizeComposerLabel("\u200bAsk  Codex ...。"), "ask codex");
  EXPECT_EQ(normalizeComposerLabel("Follow-up. …"), "follow-up");
  EXPECT_EQ(normalizeComposerLabel(" \uFEFF "), "");
}

TEST(ChatLabels, NonComposerFields) {
  EXPECT_TRUE(isNonComposerLabel("search"));
  EXPECT_TRUE(isNonComposerLabel("search files"));
  EXPECT_TRUE(isNonComposerLabel("搜索会话"));
  EXPECT_FALSE(isNonComposerLabel("searchlight"));  // the prefix has its blank
  EXPECT_FALSE(isNonComposerLabel("ask codex"));
}

TEST(ChatLabels, SendQueueAndSteerButtons) {
  Dump d = capture::outline::load(R"(Window
  Button " Send "
  Button "Send…"
  Button "Queue follow-up"
  Button "Steer now"
  Link "Send"
)");
  const Node* send = &d.Nodes[1];
  const Node* ellipsis = &d.Nodes[2];
  const Node* queue = &d.Nodes[3];
  const Node* steer = &d.Nodes[4];
  const Node* link = &d.Nodes[5];
  EXPECT_TRUE(isSendButton("claude", send));   // send labels are trimmed
  EXPECT_FALSE(isSendButton("claude", ellipsis));  // but not normalised
  EXPECT_TRUE(isSendButton("codex", queue));
  EXPECT_TRUE(isCodexQueueSendButton(queue));
  EXPECT_FALSE(isSendButton("claude", queue));
  EXPECT_TRUE(isCodexSteerSendButton(steer));
  EXPECT_FALSE(isSendButton("codex", link));
  EXPECT_FALSE(isSendButton("codex", nullptr));
}

TEST(ChatLabels, QueuedPreviewLabels) {
  struct Case {
    const char* label;
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"Preview queued message: fix the docs", "fix the docs", true},
      {"Queued message 2", "", true},
      {"预览排队中的第 1 条消息：补上测试", "补上测试", true},
      {"预览排队中的第 1 条消息: 补上测试", "补上测试", true},
      {"预览排队中的第 1 条消息", "", true},
      {"Message", "", false},
  };
  for (const Case& c : cases) {
    auto [text, ok] = extractQueuedPreviewLabel(c.label);
    EXPECT_EQ(ok, c.ok) << c.label;
    EXPECT_EQ(text, c.text) << c.label;
  }
  EXPECT_TRUE(isCodexQueueRowActionLabel(" Delete queued message "));
  EXPECT_TRUE(isCodexQueueRowActionLabel("删除队列中的消息"));
  EXPECT_FALSE(isCodexQueueRowActionLabel("Delete"));
}

TEST(ChatLabels, QueuedStrip) {
  // A preview label without its text falls back to the group's own static texts; a group
  // whose only texts sit in its buttons yields nothing.
  Dump d = capture::outline::load(R"(WebArea
  Group "对话"
    StaticText v="earlier turn"
  Group
    Group "Queued message 1"
      StaticText v="run the linter"
    Group
      Button "Delete queued"
        StaticText v="only in the button"
    Group
      TextArea "Ask Codex"
)");
  const Node* area = &d.Nodes[0];
  const Node* container = &d.Nodes[1];
  const Node* composer = &d.Nodes[10];
  QueuedStrip strip = extractCodexQueuedMessages(composer, area, container);
  ASSERT_EQ(strip.items.size(), 1u);
  EXPECT_EQ(strip.items[0].Text, "run the linter");
  EXPECT_EQ(strip.items[0].Attrs, (Attrs{{"index", "1"}}));
  EXPECT_EQ(strip.container, &d.Nodes[4]);
  EXPECT_EQ(strip.nodes, (std::set<int>{4, 5}));

  // A strip on the far side of the conversation is never read: the walk stops at the first
  // level that holds the conversation.
  Dump above = capture::outline::load(R"(WebArea
  Group
    Group "Queued message: not ours"
    Group "对话"
    Group
      TextArea "Ask Codex"
)");
  EXPECT_TRUE(extractCodexQueuedMessages(&above.Nodes[5], &above.Nodes[0], &above.Nodes[3]).items.empty());
}

TEST(ChatLabels, ComposerValue) {
  struct Case {
    const char* outline;
    const char* value;
    Attrs attrs;
  };
  const std::string longText(2000, 'x');
  const Case cases[] = {
      {R"(TextArea v="hello\n\n")", "hello", {}},
      {R"(TextArea v="hello" limit=16000 etext="hello world\n")", "hello world", {{"maxChars", "16000"}}},
      // The full text does not begin with what accessibility shows: not whole.
      {R"(TextArea v="other" limit=16000 etext="hello world")", "",
       {{"maxChars", "16000"}, {"disabled", "1"}, {"incomplete", "1"}}},
      {R"(TextArea v="" limit=16000 etext="hello")", "", {{"maxChars", "16000"}, {"disabled", "1"}, {"incomplete", "1"}}},
      // Any other limit, and a text field, keep the accessibility value and 1999.
      {R"(TextArea v="hi" limit=4000 etext="hi there")", "hi", {}},
      {R"(TextField v="hi" limit=16000 etext="hi there")", "hi", {}},
      {R"(TextArea v="hi" overflow)", "", {{"disabled", "1"}, {"incomplete", "1"}}},
  };
  for (const Case& c : cases) {
    Dump d = capture::outline::load(c.outline);
    Attrs attrs;
    EXPECT_EQ(composerValue(d.Nodes[0], attrs), c.value) << c.outline;
    EXPECT_EQ(attrs, c.attrs) << c.outline;
  }
  // Limits count code points: 1999 Chinese characters fit, 2000 letters do not.
  Dump fits = capture::outline::load("TextArea v=\"" + [] {
    std::string s;
    for (int k = 0; k < kComposerCharsDefault; ++k) s += "字";
    return s;
  }() + "\"");
  Attrs a1;
  EXPECT_FALSE(composerValue(fits.Nodes[0], a1).empty());
  Dump over = capture::outline::load("TextArea v=\"" + longText + "\"");
  Attrs a2;
  EXPECT_EQ(composerValue(over.Nodes[0], a2), "");
  EXPECT_EQ(a2["incomplete"], "1");
}

TEST(ChatLabels, SharesComposerContainer) {
  Dump d = capture::outline::load(R"(WebArea
  Group "对话"
    Button "Send"
  Group
    Toolbar
      Button "Attach"
    Group
      TextArea
    Button "Stop"
)");
  const Node* area = &d.Nodes[0];
  const Node* container = &d.Nodes[1];
  const Node* composer = &d.Nodes[7];
  const Node* stop = &d.Nodes[8];
  EXPECT_TRUE(sharesComposerContainer(composer, area, container, {stop}, 10));
  // An anchor only reachable through a level that holds the conversation does not count.
  EXPECT_FALSE(sharesComposerContainer(composer, area, container, {&d.Nodes[2]}, 10));
  EXPECT_FALSE(sharesComposerContainer(composer, area, container, {stop}, 1));
  EXPECT_FALSE(sharesComposerContainer(composer, area, container, {}, 10));
  // A toolbar ends the walk.
  EXPECT_FALSE(sharesComposerContainer(&d.Nodes[5], area, container, {stop}, 10));
}

TEST(ChatLabels, InsideFallsBackToParents) {
  Dump d = capture::outline::load(R"(Group
  Group
    Button "x"
  Button "y"
)");
  EXPECT_TRUE(inside(d.Nodes[2], d.Nodes[1]));
  EXPECT_FALSE(inside(d.Nodes[3], d.Nodes[1]));
  EXPECT_TRUE(inside(d.Nodes[1], d.Nodes[1]));
  d.Nodes[1].end = d.Nodes[1].i;  // no valid range: the parent chain decides
  EXPECT_TRUE(inside(d.Nodes[2], d.Nodes[1]));
  EXPECT_FALSE(inside(d.Nodes[3], d.Nodes[1]));
}

}  // namespace
}  // namespace apps
