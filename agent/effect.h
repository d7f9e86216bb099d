#pragma once
// Effect checks after an action: the expected-effect terms a phone may send, the form in
// which set values are compared, the per-app marks of atoms that change by themselves
// (noise) or keep changing after an action (tail), and the final word of the effect wait.
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/push.h"
#include "base/clock.h"
#include "capture/atom.h"

namespace agent {

using atomMap = std::map<std::string, capture::Atom>;

inline constexpr size_t kNormChars = 2000;
inline constexpr auto kNoiseWindow = std::chrono::seconds(30);
inline constexpr auto kTailWindow = std::chrono::seconds(10);
inline constexpr auto kTailAfterAct = std::chrono::seconds(120);
inline constexpr auto kActRecent = std::chrono::seconds(3);

// The Expect text split at "," into trimmed, non-empty terms.
std::vector<std::string> parseExpect(std::string_view text);

struct metOut {
  bool ok = true;
  std::string failing;  // the first term that does not hold
};
// Whether every term holds against the atoms before and now and the raw effect.
metOut met(const std::vector<std::string>& terms, const atomMap& before, const atomMap& now, const diff& raw);

// A set value as compared: at most 2000 characters, one trailing "…" dropped (from a text of
// at least 3 bytes), trailing line breaks dropped.
std::string norm(std::string_view text);
// The first n characters and "…", when the text is longer than n characters.
std::string cutText(std::string_view text, size_t n);

// Noise, tail and last-action marks of every app.
class effectBook {
 public:
  // One read of an app with changes; first: it was the app's first push.
  void note(const std::string& app, const diff& d, base::SteadyTime now, bool beforeAction, bool first);
  struct splitOut {
    diff kept;
    std::vector<std::string> ignored;
  };
  // The effect without noisy atoms other than the target; those are marked again.
  splitOut split(const std::string& app, const std::string& target, const diff& d, base::SteadyTime now);
  // Right after an act: the action's time, and an empty tail.
  void acted(const std::string& app, base::SteadyTime now);
  void markTail(const std::string& app, const std::vector<std::string>& names, base::SteadyTime now);

 private:
  std::mutex mu_;
  std::map<std::string, std::map<std::string, base::SteadyTime>> noise_;
  std::map<std::string, std::map<std::string, base::SteadyTime>> tail_;
  std::map<std::string, base::SteadyTime> lastAct_;
};

// What the end of an effect wait is decided on.
struct waitFacts {
  bool expandable = false;
  bool stopCheck = false;
  bool draftConsuming = false;
  bool queueLike = false;
  std::string verb;
  std::optional<std::string> wanted;  // set: the normalised argument; pick: the item's text
  bool wantedRead = false;            // the atom now shows the wanted value
  bool atomNow = false;               // the addressed atom exists now
  std::string valueNow, valueBefore;
  bool cleanEmpty = true;
  bool ignoredEmpty = true;
  bool hasTerms = false;
  metOut terms;
  std::string failingShown;  // the failing term as the detail shows it
};

struct decision {
  std::string outcome;
  std::string detail;
  bool raw = false;  // report the raw effect (else the clean one)
};
decision finalDecision(const waitFacts& f);

// The failing term as shown: with "name=value" on an atom that exists now, the value read back.
std::string shownTerm(const std::string& term, const atomMap& now);

inline constexpr std::string_view kTruncatedText = "超过 %d 字，只核对了前 %d 字";

}  // namespace agent
