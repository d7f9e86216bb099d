// Feeds the agent's output lines to the report and audit parsers, and the whole input to the
// workspaces file decoder, and checks what must always hold.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "menubar/core/reports.h"
#include "menubar/core/selection.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "agent lines: %s\n", what);
  std::abort();
}

// The first word: pieces are cut at U+0020 only, so blanks before it do not count.
std::string_view firstWord(std::string_view line) {
  size_t from = line.find_first_not_of(' ');
  if (from == std::string_view::npos) return {};
  line.remove_prefix(from);
  return line.substr(0, line.find(' '));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  kelvane::SourceSet all(kelvane::kAllSources.begin(), kelvane::kAllSources.end());
  kelvane::SourceReports reports;
  base::SteadyTime now{};
  base::SysTime wall{};
  size_t at = 0;
  while (at <= in.size()) {
    size_t nl = in.find('\n', at);
    if (nl == std::string_view::npos) nl = in.size();
    std::string_view line = in.substr(at, nl - at);
    now += std::chrono::seconds(1);
    std::string_view word = firstWord(line);
    if (word == "audit") {
      if (auto e = kelvane::AuditEntry::parse(line, wall)) {
        check(!e->appLabel().empty() && !e->actionLabel().empty() && !e->outcomeLabel().empty(), "labels");
        check(e->isBlocked() || e->category() != kelvane::AuditCategory::blocked, "blocked category");
      }
    } else {
      kelvane::SourceReports before = reports;
      bool changed = reports.accept(line, all, now, wall);
      check(changed || reports == before || word == "source" || word == "threads",
            "an ignored line changed the reports");
      // A line seen twice in the same instant changes nothing the second time.
      check(!reports.accept(line, all, now, wall), "repeat within freshness");
    }
    at = nl + 1;
  }
  // Stored text reads back as itself (invalid UTF-8 is written as U+FFFD once, then kept).
  if (auto list = kelvane::decodeWorkspaces(in)) {
    auto once = kelvane::decodeWorkspaces(kelvane::encodeWorkspaces(*list));
    check(once && once->size() == list->size(), "workspaces written and read");
    auto twice = kelvane::decodeWorkspaces(kelvane::encodeWorkspaces(*once));
    check(twice && *twice == *once, "workspaces round trip");
  }
  return 0;
}
