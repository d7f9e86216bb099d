#pragma once
// The interface of every agent source, its optional capabilities (each its own interface,
// found with dynamic_cast when needed).
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "capture/atom.h"
#include "wire/fetch.h"

namespace capture {

// One source of atoms. The agent calls a source only under that source's per-app lock.
class Driver {
 public:
  virtual ~Driver() = default;
  // Performs one verb on one atom of the last scan.
  virtual base::Result<void> Act(const Atom& atom, const std::string& verb, const std::string& arg) = 0;
  // The app name: first segment of every atom address, key of the source's lock, wake
  // signal and pushed state; the same for the whole run.
  virtual std::string App() = 0;
  // Reads the source now and returns all its atoms.
  virtual base::Result<std::vector<Atom>> Scan() = 0;
};

// Fast: yes switches the agent to fast timing.
class Faster {
 public:
  virtual ~Faster() = default;
  virtual bool Fast() = 0;
};

// Budget: the probe work the next Scan may spend; 0 also allows a full scan.
class Budgeter {
 public:
  virtual ~Budgeter() = default;
  virtual void Budget(int64_t n) = 0;
};

// Refresh: the next scan is to be complete.
class Refresher {
 public:
  virtual ~Refresher() = default;
  virtual void Refresh() = 0;
};

// Fetcher: on-demand data that does not live in atoms.
class Fetcher {
 public:
  virtual ~Fetcher() = default;
  virtual wire::FetchResult Fetch(const std::string& op, const wire::FetchQuery& query, const std::string& body) = 0;
};

// answerReader: the source's answer field already holds the text.
class answerReader {
 public:
  virtual ~answerReader() = default;
  virtual bool matchesAnswer(const Atom& atom, std::string_view text) = 0;
};

// The capability of a source, or null when it lacks it.
template <class Capability>
Capability* capabilityOf(Driver& d) {
  return dynamic_cast<Capability*>(&d);
}

// The source has Fast and answers yes.
inline bool isFast(Driver& d) {
  Faster* f = capabilityOf<Faster>(d);
  return f && f->Fast();
}

// Budget with n when the source has it; nothing otherwise.
inline void setBudget(Driver& d, int64_t n) {
  if (Budgeter* b = capabilityOf<Budgeter>(d)) b->Budget(n);
}

}  // namespace capture
