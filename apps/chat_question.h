#pragma once
// The Codex question card: a titled group of radio options with an optional free answer,
// a send and an optional skip button.
#include <set>
#include <vector>

#include "apps/chat_labels.h"
#include "capture/atom.h"
#include "capture/dump.h"

namespace apps {

struct QuestionCard {
  std::set<int> nodes;       // every node of the card, even when it yields no atoms
  std::vector<capture::Atom> atoms;   // questionTitle, question, questionText, questionSend, questionSkip
};

inline constexpr size_t kQuestionOptionsMin = 2;
inline constexpr size_t kQuestionOptionsMax = 20;

QuestionCard readQuestion(const std::vector<capture::Node>& nodes, const NodeFilter& areaFilter);

}  // namespace apps
