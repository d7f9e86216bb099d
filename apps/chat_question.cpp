#include "apps/chat_question.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "apps/chat_vocab.h"
#include "capture/ax_driver.h"
#include "capture/controls.h"
#include "capture/projection.h"

namespace apps {

using capture::Atom;
using capture::Item;
using capture::Node;
using capture::buttonCandidate;
using capture::buttonID;
using capture::nodeAtom;

namespace {

constexpr std::array<std::string_view, 4> kCardPrefixes = {"问题 ", "问题：", "question ", "question:"};
constexpr std::array<std::string_view, 4> kCardSendLabels = {"send", "submit", "发送", "提交"};
constexpr std::array<std::string_view, 2> kCardSkipLabels = {"skip", "跳过"};
constexpr std::array<std::string_view, 3> kFreeAnswer = {"或自行撰写回复", "or write your own response",
                                                         "write your own response"};


bool cardGroup(const Node& n) {
  if (n.Role != "AXGroup") return false;
  std::string l = lowerLabel(n);
  return std::any_of(kCardPrefixes.begin(), kCardPrefixes.end(), [&](std::string_view p) { return std::string_view(l).starts_with(p); });
}

}  // namespace

QuestionCard readQuestion(const std::vector<Node>& nodes, const NodeFilter& areaFilter) {
  QuestionCard card;
  std::vector<const Node*> groups;
  for (const Node& n : nodes)
    if (areaFilter(n) && !collapsed(n) && cardGroup(n)) groups.push_back(&n);
  if (groups.empty()) return card;

  std::vector<const Node*> radioGroups, options, sends, skips, fields;
  bool typed = false;
  for (const Node& n : nodes) {
    if (!areaFilter(n)) continue;
    if (std::none_of(groups.begin(), groups.end(), [&](const Node* g) { return inside(n, *g); })) continue;
    card.nodes.insert(n.i);
    if (collapsed(n)) continue;
    std::string l = lowerLabel(n);
    if (n.Role == "AXButton" && buttonCandidate(n) && inTable(kCardSendLabels, l)) {
      sends.push_back(&n);
    } else if (n.Role == "AXButton" && buttonCandidate(n) && inTable(kCardSkipLabels, l)) {
      skips.push_back(&n);
    } else if (n.Role == "AXTextArea" || n.Role == "AXTextField") {
      fields.push_back(&n);
    } else if (n.Role == "AXRadioGroup") {
      radioGroups.push_back(&n);
    } else if (n.Role == "AXRadioButton" && buttonCandidate(n)) {
      options.push_back(&n);
    }
  }
  if (groups.size() != 1 || radioGroups.size() != 1 || options.size() < kQuestionOptionsMin ||
      options.size() > kQuestionOptionsMax || sends.size() != 1 || skips.size() > 1 || fields.size() > 1)
    return card;
  const Node& group = *groups[0];
  const Node& radios = *radioGroups[0];

  std::vector<std::string> parts = {group.label(), group.ID, group.DomID, radios.ID};
  Atom question = nodeAtom(chat::kQuestion, "pick", "", radios.i);
  std::set<std::string> seen;
  const Node* selected = nullptr;
  for (const Node* o : options) {
    std::string label = o->label();
    if (label.empty() || seen.contains(label) || !inside(*o, radios) || o->Disabled) return {card.nodes, {}};
    seen.insert(label);
    if (o->Value == "1" || o->Value == "true") {
      if (selected) return {card.nodes, {}};
      selected = o;
      question.Value = label;
    }
    parts.insert(parts.end(), {label, o->ID, o->DomID});
    Item it;
    it.Text = label;
    it.ref = o->i;
    question.Items.push_back(std::move(it));
  }
  const Node* free = nullptr;
  if (!fields.empty()) {
    const Node* f = fields[0];
    if (buttonCandidate(*f) && !f->Disabled && inTable(kFreeAnswer, lowerLabel(*f))) {
      free = f;
      typed = !f->Value.empty();
      parts.insert(parts.end(), {f->ID, f->DomID, f->label()});
    } else if (!f->Value.empty()) {
      return {card.nodes, {}};
    }
  }
  std::string id = buttonID(parts);
  std::string selection = buttonID({std::string_view(question.Value)});

  // The card reads as the app shows it: the title, then its options.
  Atom title = nodeAtom(chat::kQuestionTitle, "text", group.label(), group.i);
  title.Attrs["questionID"] = id;
  card.atoms.push_back(std::move(title));

  question.Attrs["questionID"] = id;
  if (typed) question.Attrs["disabled"] = "1";
  card.atoms.push_back(std::move(question));

  if (free) {
    Atom text = nodeAtom(chat::kQuestionText, "fill", "", free->i);
    text.Attrs["submit"] = std::string(chat::kSubmitAnswer);
    text.Attrs["questionID"] = id;
    text.Attrs["selection"] = selection;
    if (typed) text.Attrs["occupied"] = "1";
    if (typed || selected) text.Attrs["disabled"] = "1";
    card.atoms.push_back(std::move(text));
  }
  auto button = [&](std::string_view name, const Node& b, bool send) {
    Atom a = nodeAtom(name, "press", b.label(), b.i);
    a.Attrs["questionID"] = id;
    a.Attrs["selection"] = selection;
    if (send && typed && !b.Disabled && !selected) a.Attrs["answerReady"] = "1";
    if (typed || b.Disabled || (send && !selected)) a.Attrs["disabled"] = "1";
    card.atoms.push_back(std::move(a));
  };
  button(chat::kQuestionSend, *sends[0], true);
  if (!skips.empty()) button(chat::kQuestionSkip, *skips[0], false);
  return card;
}

}  // namespace apps
