#include "apps/chat_reader.h"

#include <gtest/gtest.h>

#include <fstream>

#include "apps/chat_testing.h"

namespace apps {

using capture::AXDriver;
using capture::Atom;
using capture::Dump;
using capture::Item;
using capture::MatchPack;
using capture::Node;
using capture::attrValue;

namespace {

using testing::ChatWindow;
using testing::fixtureOutline;
using testing::maskedBlocks;

struct FixtureCase {
  const char* name;
  const char* bundle;
  const char* app;
};

// Every recorded window of testdata/chat, read once; its atoms are the .atoms file beside it
// (ORVIK_UPDATE_FIXTURES=1 writes them anew, to be read over before committing).
const FixtureCase kFixtures[] = {
    {"codex-idle", "com.openai.codex", "codex"},
    {"codex-generating", "com.openai.codex", "codex"},
    {"codex-queued", "com.openai.codex", "codex"},
    {"codex-question", "com.openai.codex", "codex"},
    {"codex-two-conversations", "com.openai.codex", "codex"},
    {"claude-gateway", "com.anthropic.claudefordesktop", "claude"},
    {"grok-idle", "ai.x.grok", "grok"},
    {"grok-sparse", "ai.x.grok", "grok"},
    {"antigravity-locked-composer", "com.google.antigravity", "antigravity"},
    {"codex-transcript", "com.openai.codex", "codex"},
    {"codex-sending", "com.openai.codex", "codex"},
    {"codex-sent", "com.openai.codex", "codex"},
    {"codex-long", "com.openai.codex", "codex"},
    {"codex-sidebar", "com.openai.codex", "codex"},
    {"codex-activity", "com.openai.codex", "codex"},
    {"claude-transcript", "com.anthropic.claudefordesktop", "claude"},
    {"grok-transcript", "ai.x.grok", "grok"},
    {"grok-history", "ai.x.grok", "grok"},
    {"antigravity-transcript", "com.google.antigravity", "antigravity"},
    {"gravity-foreign", "com.google.antigravity", "antigravity"},
    {"gravity-sidebar-only", "com.google.antigravity", "antigravity"},
    {"gravity-duplicate-keys", "com.google.antigravity", "antigravity"},
    {"gravity-only-pane", "com.google.antigravity", "antigravity"},
    {"gravity-two-panes", "com.google.antigravity", "antigravity"},
    {"gravity-two-panes-other", "com.google.antigravity", "antigravity"},
    {"gravity-catalog-start", "com.google.antigravity", "antigravity"},
    {"gravity-catalog-expanded", "com.google.antigravity", "antigravity"},
    {"gravity-catalog-target", "com.google.antigravity", "antigravity"},
    {"codex-ready", "com.openai.codex", "codex"},
    {"codex-locked", "com.openai.codex", "codex"},
    {"codex-queued-empty", "com.openai.codex", "codex"},
    {"codex-queued-more", "com.openai.codex", "codex"},
    {"codex-steered", "com.openai.codex", "codex"},
    {"codex-question-typed", "com.openai.codex", "codex"},
    {"codex-question-answered", "com.openai.codex", "codex"},
    {"codex-model-closed", "com.openai.codex", "codex"},
    {"codex-model-list", "com.openai.codex", "codex"},
    {"codex-model-effort", "com.openai.codex", "codex"},
    {"codex-model-chosen", "com.openai.codex", "codex"},
    {"codex-model-root", "com.openai.codex", "codex"},
    {"codex-model-learned-root", "com.openai.codex", "codex"},
    {"codex-model-typed", "com.openai.codex", "codex"},
};

TEST(ChatReader, RecordedWindows) {
  const char* update = std::getenv("ORVIK_UPDATE_FIXTURES");
  for (const FixtureCase& c : kFixtures) {
    SCOPED_TRACE(c.name);
    ChatWindow w(c.bundle);
    EXPECT_EQ(w.d->App(), c.app);
    std::string got = maskedBlocks(w.scanOutline(fixtureOutline(c.name)), c.app);
    std::string path = testing::chatSourceDir() + "/testdata/chat/" + c.name + ".atoms";
    if (update && std::string_view(update) == "1") {
      std::ofstream(path) << got;
      continue;
    }
    EXPECT_EQ(got, testing::readText(path));
  }
}

// The dumps that orvik scan -dump and the probe scenarios replay are the outlines' own.
TEST(ChatReader, RecordedDumpsMatchTheirOutlines) {
  for (const FixtureCase& c : kFixtures) {
    SCOPED_TRACE(c.name);
    std::string outline = fixtureOutline(c.name);
    auto [bundle, version] = testing::outlineHeader(outline);
    auto json = capture::outline::toJSON(outline, bundle, version);
    ASSERT_TRUE(json) << json.error().text();
    EXPECT_EQ(*json + "\n", testing::readText(testing::chatSourceDir() + "/testdata/dumps/" + c.name + ".json"));
  }
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  size_t at = text.find(from);
  if (at == std::string::npos) ADD_FAILURE() << "no " << from;
  else text.replace(at, from.size(), to);
  return text;
}

std::string attr(const std::vector<Atom>& atoms, std::string_view name, std::string_view key) {
  const Atom* a = testing::named(atoms, name);
  return a ? std::string(attrValue(a->Attrs, key)) : "<no " + std::string(name) + ">";
}

std::string atomNames(const std::vector<Atom>& atoms) {
  std::string s;
  for (const Atom& a : atoms) s += a.Name + " ";
  return s;
}

TEST(ChatReader, StatusAnswers) {
  struct Case {
    const char* what;
    const char* bundle;
    std::string outline;
    const char* blocks;
  };
  const Case cases[] = {
      {"only application nodes", "com.openai.codex", "Application \"Codex\"\n",
       "@codex/status text Mac 屏幕已锁定，解锁后即可同步\tstate=locked\n"},
      {"no web area", "com.openai.codex", "Window \"Codex\"\n  TextArea \"Ask Codex\"\n",
       "@codex/status text 无法唯一确定会话窗口，请在桌面打开一个会话\tfallback=video\n"},
      {"two web areas", "com.openai.codex", "Window\n  WebArea\n    TextArea \"Ask Codex\"\n  WebArea\n",
       "@codex/status text 无法唯一确定会话窗口，请在桌面打开一个会话\tfallback=video\n"},
      {"embedded page only", "com.google.antigravity", "Window\n  WebArea\n    StaticText v=\"docs\"\n",
       "@antigravity/status text 当前只识别到内嵌网页，请在 Antigravity 打开会话\tfallback=video\n"},
  };
  for (const Case& c : cases) {
    ChatWindow w(c.bundle);
    w.d->buttons.emplace();
    EXPECT_EQ(maskedBlocks(w.scanOutline(c.outline), w.d->App()), c.blocks) << c.what;
    EXPECT_FALSE(w.d->buttons) << c.what;  // every control is new when the conversation returns
  }
  // A web area inside another counts once.
  ChatWindow nested("com.openai.codex");
  std::vector<Atom> atoms = nested.scanOutline(replaced(fixtureOutline("codex-idle"), "        StaticText v=\"Fix",
                                                        "        WebArea\n          StaticText v=\"x\"\n        StaticText v=\"Fix"));
  EXPECT_NE(testing::named(atoms, "draft"), nullptr) << atomNames(atoms);
  // A chat window without nodes passes the classifier's atoms through.
  ChatWindow empty("com.openai.codex");
  EXPECT_TRUE(empty.scan(Dump{}).empty());
}

TEST(ChatReader, GrokWakeUpKeepsItsVersionWhileSparse) {
  ChatWindow w("ai.x.grok");
  std::string sparse = fixtureOutline("grok-sparse");
  std::string rev = attr(w.scanOutline(sparse), "front", "rev");
  EXPECT_EQ(rev.size(), 24u);
  EXPECT_EQ(attr(w.scanOutline(sparse), "front", "rev"), rev);
  EXPECT_NE(testing::named(w.scanOutline(fixtureOutline("grok-idle")), "draft"), nullptr);
  EXPECT_NE(attr(w.scanOutline(sparse), "front", "rev"), rev);
  // The pinned window has no wake-up control.
  w.env["KELVANE_WINDOW_APP"] = "ai.x.grok";
  EXPECT_EQ(atomNames(w.scanOutline(sparse)), "status ");
}

TEST(ChatReader, Composer) {
  const std::string idle = fixtureOutline("codex-idle");
  struct Case {
    const char* what;
    std::string outline;
    const char* names;
    const char* draftValue;
  };
  const Case cases[] = {
      {"two named composers",
       replaced(idle, "        TextArea \"Ask Codex\" set f=280,640,800,80\n",
                "        TextArea \"Ask Codex\" set f=280,640,800,80\n        TextArea \"Ask Codex\" set\n"),
       "window New_chat Add_files messages remoteFallback composerStatus messagesMeta ", nullptr},
      {"placeholder as value", replaced(idle, "TextArea \"Ask Codex\" set", "TextArea \"Ask Codex\" set v=\"Ask codex…\""),
       "window New_chat Add_files messages draft send messagesMeta ", ""},
      {"unlabelled text area in the main form", replaced(idle, "TextArea \"Ask Codex\" set", "TextArea set v=\"hi\""),
       "window New_chat Add_files messages draft send messagesMeta ", "hi"},
      {"search field is no composer", replaced(idle, "TextArea \"Ask Codex\" set", "TextArea \"Search files\" set"),
       "window New_chat Add_files messages remoteFallback composerStatus messagesMeta ", nullptr},
  };
  for (const Case& c : cases) {
    ChatWindow w("com.openai.codex");
    std::vector<Atom> atoms = w.scanOutline(c.outline);
    EXPECT_EQ(atomNames(atoms), c.names) << c.what;
    if (c.draftValue) {
      ASSERT_NE(testing::named(atoms, "draft"), nullptr) << c.what;
      EXPECT_EQ(testing::named(atoms, "draft")->Value, c.draftValue) << c.what;
    }
  }
  // Claude: an unlabelled text area inside the conversation is never the composer.
  ChatWindow claude("com.anthropic.claudefordesktop");
  std::vector<Atom> atoms = claude.scanOutline(replaced(fixtureOutline("claude-gateway"), "        StaticText v=\"Summarise the report\"",
                                      "        TextArea set\n        StaticText v=\"Summarise the report\""));
  EXPECT_EQ(attr(atoms, "draft", "role"), "AXTextArea");
  EXPECT_EQ(testing::named(atoms, "draft")->ref, 14);  // the labelled composer, not the one in the log
}

TEST(ChatReader, SendControls) {
  const std::string generating = fixtureOutline("codex-generating");
  const std::string queued = fixtureOutline("codex-queued");
  ChatWindow w("com.openai.codex");
  // A draft that cannot be read whole disables every send control.
  std::vector<Atom> atoms = w.scanOutline(replaced(generating, "TextArea \"Ask for follow-up changes\" set",
                                                   "TextArea \"Ask for follow-up changes\" set overflow"));
  for (const char* n : {"send", "sendQueue", "sendNow"}) EXPECT_EQ(attr(atoms, n, "disabled"), "1") << n;
  EXPECT_EQ(attr(atoms, "stop", "disabled"), "");
  // A disabled steer button disables send now alone.
  atoms = w.scanOutline(replaced(queued, "Button \"Steer\" press", "Button \"Steer\" press off"));
  EXPECT_EQ(attr(atoms, "sendNow", "disabled"), "1");
  EXPECT_EQ(attr(atoms, "sendNow", "interruptPolicy"), "native_steer");
  EXPECT_EQ(attr(atoms, "send", "disabled"), "");
  // Two stop buttons beside the composer: no stop, the draft says so, and with neither a
  // send button nor a stop there is nothing to send with.
  atoms = w.scanOutline(replaced(generating, "          Button \"Stop generating\" press f=1140,730,30,30\n",
                                 "          Button \"Stop generating\" press\n          Button \"Stop\" press\n"));
  EXPECT_EQ(testing::named(atoms, "stop"), nullptr);
  EXPECT_EQ(attr(atoms, "draft", "stopUnresolved"), "1");
  EXPECT_EQ(testing::named(atoms, "send"), nullptr);
  EXPECT_EQ(testing::named(atoms, "sendNow"), nullptr);
}

TEST(ChatReader, VersionsFollowTheConversation) {
  const std::string idle = fixtureOutline("codex-idle");
  ChatWindow w("com.openai.codex");
  std::vector<Atom> first = w.scanOutline(idle);
  std::vector<Atom> again = w.scanOutline(idle);
  for (const char* n : {"draft", "send", "Add_files"}) {
    for (const char* k : {"rev", "binding", "context", "uid"}) EXPECT_EQ(attr(first, n, k), attr(again, n, k)) << n << k;
  }
  // The draft's text versions the send control but not the conversation.
  std::vector<Atom> typed = w.scanOutline(replaced(idle, "TextArea \"Ask Codex\" set", "TextArea \"Ask Codex\" set v=\"hi\""));
  EXPECT_NE(attr(typed, "send", "rev"), attr(first, "send", "rev"));
  EXPECT_EQ(attr(typed, "send", "binding"), attr(first, "send", "binding"));
  // Another conversation container is another conversation.
  std::vector<Atom> other = w.scanOutline(replaced(idle, "Group \"对话\"", "Group \"对话\" id=thread-2"));
  EXPECT_NE(attr(other, "draft", "binding"), attr(first, "draft", "binding"));
  EXPECT_NE(attr(other, "Add_files", "rev"), attr(first, "Add_files", "rev"));
  // The window scope rehashes both identities.
  Dump unscoped = testing::outlineDump(idle);
  unscoped.WindowScope.clear();
  std::vector<Atom> bare = w.scan(std::move(unscoped));
  EXPECT_NE(attr(bare, "draft", "binding"), attr(first, "draft", "binding"));
  EXPECT_NE(attr(bare, "draft", "context"), attr(first, "draft", "context"));
}

// A transcript reader that reads every static text of the conversation.
class StaticTranscript : public ChatParts {
 public:
  Transcript transcript(AXDriver& d, const Node* container, const Node*, const NodeFilter& filter) override {
    Transcript t;
    if (!container) return t;
    for (const Node& n : d.dump->Nodes)
      if (n.Role == "AXStaticText" && inside(n, *container) && filter(n)) {
        Item it;
        it.Text = n.text();
        it.ref = -1;
        t.items.push_back(it);
      }
    if (!t.items.empty()) t.first = t.items[0].Text;
    return t;
  }
};

TEST(ChatReader, TranscriptTakesTheConversationsTextAtoms) {
  std::string outline = replaced(fixtureOutline("codex-idle"), "        StaticText v=\"Done: the build passes.\" f=280,60,600,20\n",
                                 "        StaticText v=\"Done: the build passes.\" f=280,60,600,20\n        Button \"Copy\" press\n");
  ChatWindow plain("com.openai.codex", std::make_shared<ChatParts>());
  std::vector<Atom> without = plain.scanOutline(outline);
  ChatWindow w("com.openai.codex", std::make_shared<StaticTranscript>());
  std::vector<Atom> atoms = w.scanOutline(outline);
  EXPECT_EQ(atomNames(atoms), "window New_chat Copy Add_files messages draft send ");
  const Atom* m = testing::named(atoms, "messages");
  ASSERT_EQ(m->Items.size(), 2u);
  EXPECT_EQ(attr(atoms, "messages", "context"), "");
  // The first turn is part of the conversation's binding.
  EXPECT_NE(attr(atoms, "draft", "binding"), attr(without, "draft", "binding"));
  // The question card stays out of the transcript.
  ChatWindow q("com.openai.codex", std::make_shared<StaticTranscript>());
  std::vector<Atom> asked = q.scanOutline(fixtureOutline("codex-question"));
  ASSERT_NE(testing::named(asked, "messages"), nullptr);
  EXPECT_EQ(testing::named(asked, "messages")->Items.size(), 1u);
}

TEST(ChatReader, ClassifiedAtomsReachingOutsideAreDropped) {
  ChatWindow w("com.openai.codex", std::make_shared<ChatParts>());
  Dump dump = testing::outlineDump("Window\n  Button \"Outside\"\n" + fixtureOutline("codex-idle").substr(
                                                                         fixtureOutline("codex-idle").find("  WebArea")));
  w.d->Version = dump.Version;
  w.d->dump = std::move(dump);
  w.d->pack = MatchPack(w.d->Packs, w.d->Bundle, w.d->Version);
  auto list = [](std::string name, int itemRef, std::map<std::string, int> acts) {
    Atom a;
    a.Name = std::move(name);
    a.Kind = "list";
    a.ref = 5;  // the conversation group
    Item it;
    it.Text = "row";
    it.ref = itemRef;
    it.acts = std::move(acts);
    a.Items.push_back(it);
    return a;
  };
  std::vector<Atom> atoms = w.d->chat().tarnChat(
      *w.d, {list("inside", 6, {}), list("action_outside", 6, {{"Open", 1}}), list("row_outside", 1, {}),
             list("no_row_node", -1, {}), list("row_gone", 99, {})});
  // (The controls the list atoms left unmapped come back from the projection.)
  EXPECT_TRUE(atomNames(atoms).starts_with("inside no_row_node draft send control-")) << atomNames(atoms);
  for (const Atom& a : atoms) EXPECT_NE(a.Value, "Outside");
}

}  // namespace
}  // namespace apps
