#pragma once
// The agent's report lines: per-source states and thread counts with their freshness, and
// the audit lines of remote-control events. Parsers take the time as an argument.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "menubar/core/source.h"

namespace kelvane {

inline constexpr std::chrono::seconds kStateFresh{18};
inline constexpr std::chrono::seconds kThreadsCurrent{60};

class SourceReports {
 public:
  // A `source` or `threads` line about a source of scope; true when what the user sees changed.
  // now is the monotonic instant, wall the wall-clock date stored as the last sync.
  bool accept(std::string_view line, const SourceSet& scope, base::SteadyTime now, base::SysTime wall);

  std::optional<SourceEvidence> fresh(Source s, base::SteadyTime now) const;
  bool expired(Source s, base::SteadyTime now) const;
  std::optional<long long> threads(Source s, base::SteadyTime now) const;
  std::optional<base::SysTime> lastSync(Source s) const;

  friend bool operator==(const SourceReports&, const SourceReports&) = default;

 private:
  std::map<Source, std::pair<SourceEvidence, base::SteadyTime>> seen_;
  std::map<Source, std::pair<long long, base::SteadyTime>> threadCounts_;
  std::map<Source, base::SysTime> syncedAt_;
};

enum class AuditCategory { all, input, media, tunnel, blocked };
inline constexpr std::array<AuditCategory, 5> kAllAuditCategories = {
    AuditCategory::all, AuditCategory::input, AuditCategory::media, AuditCategory::tunnel,
    AuditCategory::blocked};
std::string_view rawValue(AuditCategory c);

struct AuditEntry {
  std::string id;
  base::SysTime timestamp;
  std::string app;
  std::string action;
  std::string outcome;

  // An `audit <app> <action> <outcome>` line of the known words, stamped `at`.
  static std::optional<AuditEntry> parse(std::string_view line, base::SysTime at);

  std::string_view appLabel() const;
  std::string_view actionLabel() const;
  std::string_view outcomeLabel() const;
  bool isBlocked() const;
  AuditCategory category() const;

  friend bool operator==(const AuditEntry&, const AuditEntry&) = default;
};

}  // namespace kelvane
