#include "apps/chat_echo.h"

#include <gtest/gtest.h>

#include <memory>

namespace apps {
namespace {

using capture::Atom;
using capture::Attrs;
using capture::Item;

Item turn(std::string group, std::string text, Attrs attrs = {}) {
  Item it;
  it.Group = std::move(group);
  it.Text = std::move(text);
  it.Attrs = std::move(attrs);
  it.ref = -1;
  return it;
}

Atom atom(std::string name, std::string kind, std::string value = "", Attrs attrs = {}, std::vector<Item> items = {}) {
  Atom a;
  a.Name = std::move(name);
  a.Kind = std::move(kind);
  a.Value = std::move(value);
  a.Attrs = std::move(attrs);
  a.Items = std::move(items);
  a.ref = 1;
  return a;
}

atomMap reading(std::string draft, std::vector<Item> messages, std::vector<Atom> more = {}) {
  atomMap m;
  m["draft"] = atom("draft", "fill", std::move(draft), {{"context", "c1"}, {"binding", "b1"}});
  if (!messages.empty()) m["messages"] = atom("messages", "list", "", {{"context", "c1"}}, std::move(messages));
  for (Atom& a : more) m[a.Name] = std::move(a);
  return m;
}

atomMap with(atomMap m, const std::string& name, const std::string& key, const std::string& value) {
  m[name].Attrs[key] = value;
  return m;
}

TEST(Echo, NormalizedText) {
  EXPECT_EQ(normalizeEchoText("\u200b fix\u00a0 the\n\tbuild \ufeff"), "fix the build");
  EXPECT_EQ(normalizeEchoText(" \u200d "), "");
}

TEST(Echo, SentDraftAsANewUserTurn) {
  const std::string sent = "fix it";
  const std::string longText(120, 'L');
  const std::vector<Item> talk = {turn("我", "fix it"), turn("Codex", "done")};
  struct Case {
    const char* what;
    atomMap before, after;
    bool echo;
  };
  const Case cases[] = {
      {"a new user turn", reading(sent, talk), reading("", {turn("我", "fix it"), turn("Codex", "done"), turn("我", "fix it")}),
       true},
      {"the same text already there, transcript unchanged", reading(sent, talk), reading("", talk), false},
      {"a full tail moved on: the new turn after the last one read", reading(sent, talk),
       reading("", {turn("Codex", "done"), turn("我", "fix it")}), true},
      {"the app shows it normalised, with its clock", reading("fix\u200b  it\n", {turn("Codex", "hello")}),
       reading("", {turn("Codex", "hello"), turn("我", "fix it\n10:42 PM")}), true},
      {"the composer still holds it", reading(sent, {turn("Codex", "hello")}),
       reading(sent, {turn("Codex", "hello"), turn("我", "fix it")}), false},
      {"the composer reports an incomplete text",
       reading(sent, {turn("Codex", "hello")}),
       with(reading("", {turn("Codex", "hello"), turn("我", "fix it")}), "draft", "incomplete", "1"), false},
      {"another conversation", reading(sent, {turn("Codex", "hello")}),
       with(reading("", {turn("Codex", "hello"), turn("我", "fix it")}), "draft", "context", "c2"), false},
      {"earlier history loaded above", reading(sent, {turn("Codex", "a"), turn("我", "b")}),
       reading("", {turn("我", "fix it"), turn("Codex", "y"), turn("Codex", "a"), turn("我", "b")}), false},
      {"a long draft shown cut", reading(longText, {turn("Codex", "hello")}),
       reading("", {turn("Codex", "hello"), turn("我", std::string(90, 'L') + "…")}), true},
      {"a user turn in two parts", reading("aaa bbb", {turn("Codex", "hello")}),
       reading("", {turn("Codex", "hello"), turn("我", "aaa", {{"turnPart", "1"}}),
                    turn("我", "bbb", {{"turnPart", "2"}, {"turnJoin", "space"}})}),
       true},
      {"a lone second part is no user turn", reading("bbb", {turn("Codex", "hello")}),
       reading("", {turn("Codex", "hello"), turn("我", "bbb", {{"turnPart", "2"}, {"turnJoin", "space"}})}), false},
      {"an unlabelled transcript: the user's turns have no group", reading(sent, {turn("", "hello")}),
       reading("", {turn("", "hello"), turn("", "fix it")}), true},
      {"no draft before", atomMap{}, reading("", talk), false},
  };
  for (const Case& c : cases) EXPECT_EQ(tarnEcho(c.before, c.after), c.echo) << c.what;

  // The prefix counts of history paging tell a tail that moved on from one that did not.
  atomMap before = reading(sent, {turn("我", "fix it"), turn("Codex", "done")});
  atomMap after = reading("", {turn("Codex", "new"), turn("我", "fix it")});
  auto prior = [](int64_t count) {
    auto p = std::make_shared<capture::ChatPrefix>();
    p->count = count;
    p->labeled = true;
    return p;
  };
  before["messages"].prior = prior(5);
  after["messages"].prior = prior(5);
  EXPECT_FALSE(tarnEcho(before, after));
  after["messages"].prior = prior(6);
  EXPECT_TRUE(tarnEcho(before, after));
}

TEST(Echo, QueuedSend) {
  const std::string sent = "please also update the changelog for the release";
  auto queue = [](std::vector<std::string> texts) {
    std::vector<Item> items;
    for (auto& t : texts) items.push_back(turn("", t));
    return atom("queuedMessages", "list", "", {{"context", "c1"}}, std::move(items));
  };
  auto immediate = atom("send", "press", "Send", {{"mode", "immediate"}});
  const std::vector<Item> talk = {turn("Codex", "working on it")};
  struct Case {
    const char* what;
    atomMap before, after;
    bool echo;
  };
  const Case cases[] = {
      {"it appeared in the queued strip", reading(sent, talk, {immediate}),
       reading("", talk, {immediate, queue({sent})}), true},
      {"the strip shows its first 20 characters", reading(sent, talk, {immediate, queue({"other"})}),
       reading("", talk, {immediate, queue({sent.substr(0, 20) + "…"})}), true},
      {"the strip shows only 10 characters", reading(sent, talk, {immediate, queue({"other"})}),
       reading("", talk, {immediate, queue({sent.substr(0, 10) + "…"})}), false},
      {"the app is still working", reading(sent, talk, {immediate}),
       reading("", talk, {atom("stop", "press", "Stop")}), true},
      {"the send control queues", reading(sent, talk, {immediate}),
       reading("", talk, {atom("send", "press", "Queue", {{"mode", "queue"}})}), true},
      {"the composer still holds it", reading(sent, talk, {immediate}),
       reading(sent, talk, {atom("stop", "press", "Stop"), queue({sent})}), false},
      {"nothing changed", reading(sent, talk, {immediate}), reading("", talk, {immediate}), false},
      {"it came back as a user turn", reading(sent, talk, {immediate}),
       reading("", {turn("Codex", "working on it"), turn("我", sent)}, {immediate}), true},
  };
  for (const Case& c : cases) EXPECT_EQ(tarnQueueEcho(c.before, c.after), c.echo) << c.what;
}

}  // namespace
}  // namespace apps
