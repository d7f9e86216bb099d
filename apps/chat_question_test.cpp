#include "apps/chat_question.h"

#include <gtest/gtest.h>

#include "capture/dump_outline.h"

namespace apps {

using capture::Atom;
using capture::Dump;
using capture::Node;

namespace {

const NodeFilter kEverywhere = [](const Node&) { return true; };

// A card with the given title, option lines (under the radio group) and further lines.
std::string card(std::string_view title, std::string_view options, std::string_view rest) {
  std::string o = "WebArea\n  Group \"" + std::string(title) + "\"\n    RadioGroup id=rg\n";
  o += options;
  o += rest;
  return o;
}

constexpr std::string_view kTwo = "      RadioButton \"Postgres\"\n      RadioButton \"SQLite\"\n";
constexpr std::string_view kSend = "    Button \"Submit\"\n";
constexpr std::string_view kFree = "    TextField \"Or write your own response\" set\n";

TEST(Question, CardShapes) {
  std::string many;
  for (int k = 0; k < 21; ++k) many += "      RadioButton \"opt " + std::to_string(k) + "\"\n";
  struct Case {
    const char* what;
    std::string outline;
    bool atoms;
  };
  const Case cases[] = {
      {"two options", card("Question: db?", kTwo, kSend), true},
      {"bare word", card("Question", kTwo, kSend), false},
      {"Chinese title", card("问题：数据库？", kTwo, kSend), true},
      {"one option", card("Question: db?", "      RadioButton \"Postgres\"\n", kSend), false},
      {"21 options", card("Question: db?", many, kSend), false},
      {"same labels", card("Question: db?", "      RadioButton \"A\"\n      RadioButton \"A\"\n", kSend), false},
      {"unlabelled", card("Question: db?", "      RadioButton \"A\"\n      RadioButton\n", kSend), false},
      {"disabled", card("Question: db?", "      RadioButton \"A\"\n      RadioButton \"B\" off\n", kSend), false},
      {"two selected", card("Question: db?", "      RadioButton \"A\" v=1\n      RadioButton \"B\" v=true\n", kSend), false},
      {"no send", card("Question: db?", kTwo, ""), false},
      {"two fields", card("Question: db?", kTwo, std::string(kSend) + std::string(kFree) + std::string(kFree)), false},
      {"filled other field", card("Question: db?", kTwo, std::string(kSend) + "    TextField \"Notes\" v=\"x\"\n"), false},
      {"empty other field", card("Question: db?", kTwo, std::string(kSend) + "    TextField \"Notes\"\n"), true},
  };
  for (const Case& c : cases) {
    Dump d = capture::outline::load(c.outline);
    QuestionCard q = readQuestion(d.Nodes, kEverywhere);
    EXPECT_EQ(!q.atoms.empty(), c.atoms) << c.what;
    // The card's nodes are kept out of the conversation whatever it yields.
    if (c.outline.find("Question:") != std::string::npos || c.outline.find("问题") != std::string::npos) {
      EXPECT_EQ(q.nodes.size(), d.Nodes.size() - 1) << c.what;
    }
  }
}

std::string cardNames(const std::vector<Atom>& atoms) {
  std::string s;
  for (const Atom& a : atoms) s += a.Name + " ";
  return s;
}

TEST(Question, AnswersAndIdentity) {
  Dump none = capture::outline::load(card("Question: db?", kTwo, std::string(kSend) + std::string(kFree) + "    Button \"Skip\"\n"));
  QuestionCard q = readQuestion(none.Nodes, kEverywhere);
  ASSERT_EQ(cardNames(q.atoms), "questionTitle question questionText questionSend questionSkip ");
  EXPECT_EQ(q.atoms[0].Value, "Question: db?");
  EXPECT_EQ(q.atoms[1].Value, "");
  EXPECT_EQ(q.atoms[1].ref, 2);
  ASSERT_EQ(q.atoms[1].Items.size(), 2u);
  EXPECT_EQ(q.atoms[1].Items[1].Text, "SQLite");
  EXPECT_EQ(q.atoms[1].Items[1].ref, 4);
  EXPECT_EQ(q.atoms[3].Attrs.at("disabled"), "1");  // no option selected
  EXPECT_FALSE(q.atoms[4].Attrs.contains("disabled"));
  std::string id = q.atoms[1].Attrs.at("questionID");
  EXPECT_EQ(q.atoms[0].Attrs.at("questionID"), id);

  // Selecting an option keeps the card's identity and enables send; the free answer goes.
  Dump picked = capture::outline::load(card("Question: db?", "      RadioButton \"Postgres\"\n      RadioButton \"SQLite\" v=1\n",
                                   std::string(kSend) + std::string(kFree) + "    Button \"Skip\"\n"));
  QuestionCard p = readQuestion(picked.Nodes, kEverywhere);
  ASSERT_EQ(p.atoms.size(), 5u);
  EXPECT_EQ(p.atoms[1].Value, "SQLite");
  EXPECT_EQ(p.atoms[1].Attrs.at("questionID"), id);
  EXPECT_NE(p.atoms[3].Attrs.at("selection"), q.atoms[3].Attrs.at("selection"));
  EXPECT_FALSE(p.atoms[3].Attrs.contains("disabled"));
  EXPECT_EQ(p.atoms[2].Attrs.at("disabled"), "1");

  // A typed answer without a selected option: ready, yet disabled; the options too.
  Dump typed = capture::outline::load(card("Question: db?", kTwo,
                                  std::string(kSend) + "    TextField \"Or write your own response\" set v=\"MySQL\"\n"));
  QuestionCard t = readQuestion(typed.Nodes, kEverywhere);
  ASSERT_EQ(cardNames(t.atoms), "questionTitle question questionText questionSend ");
  EXPECT_EQ(t.atoms[1].Attrs.at("disabled"), "1");
  EXPECT_EQ(t.atoms[2].Attrs.at("occupied"), "1");
  EXPECT_EQ(t.atoms[3].Attrs.at("answerReady"), "1");
  EXPECT_EQ(t.atoms[3].Attrs.at("disabled"), "1");

  // Another title or option label is another card.
  Dump renamed = capture::outline::load(card("Question: which db?", kTwo, std::string(kSend) + std::string(kFree) + "    Button \"Skip\"\n"));
  EXPECT_NE(readQuestion(renamed.Nodes, kEverywhere).atoms[1].Attrs.at("questionID"), id);
}

}  // namespace
}  // namespace apps
