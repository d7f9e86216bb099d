#pragma once
// The trigger catalog of a device: the files and folders of the shared project (the project
// walk of capture/project_walk.h), the skills, workflows and agents installed for the coding
// assistants in the project and the home folder, and the project's git branches. Scanned on
// demand with firm limits, sensitive names kept out, cached for 30 s per (project, home, app).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "capture/project_walk.h"
#include "wire/fetch.h"

namespace agent {

inline constexpr size_t kBranchesMax = 30;
inline constexpr size_t kBranchEntriesMax = 200;  // the walk stops past this many entries
inline constexpr int kBranchDepthMax = 4;
inline constexpr size_t kSkillsMax = 120;
inline constexpr size_t kWorkflowsMax = 120;
inline constexpr size_t kAgentsMax = 40;
inline constexpr auto kTriggerCacheTTL = std::chrono::seconds(30);
inline constexpr size_t kTriggerCacheEntriesMax = 32;

inline constexpr std::string_view kTriggerOpText = "不支持的触发器索引操作：";

struct TriggerCatalog {
  std::string RootName;
  std::vector<std::string> Files;  // relative, "/" separators, byte order
  std::vector<std::string> Dirs;   // relative, each ending in "/"
  std::vector<std::string> Skills;
  std::vector<std::string> Workflows;
  std::vector<std::string> Branches;  // the checked-out one first
  std::vector<std::string> Projects;
  std::vector<std::string> Agents;
  std::string App;
  int64_t ScannedAt = 0;  // ms since the epoch
};

base::json::Value triggerCatalogValue(const TriggerCatalog& c);

std::vector<std::string> scanGitBranches(const std::string& root);

struct installedScan {
  std::vector<std::string> skills;
  std::vector<std::string> workflows;
  std::vector<std::string> agents;
};
installedScan scanInstalledSkillsAndWorkflows(const std::string& project, const std::string& home);

// The whole catalog; an empty or missing project gives one without project part.
TriggerCatalog scanTriggerCatalog(std::string_view project, std::string_view home, std::string_view app,
                                  base::Clock* clock = nullptr);

// The agent's catalog cache (one per process).
class triggerCache {
 public:
  explicit triggerCache(base::Clock& clock = base::Clock::system()) : now_(clock) {}
  // The cached catalog when younger than 30 s, else a fresh scan (made outside the lock).
  TriggerCatalog getOrScan(const std::string& project, const std::string& home, std::string_view app,
                           base::Clock* clock = nullptr);

 private:
  struct entry {
    TriggerCatalog catalog;
    base::SysTime at;
  };
  std::mutex mu_;
  std::map<std::string, entry> entries_;
  base::Clock& now_;
};

// The answer to a fetch job of app "triggers": op is the rest of the job's address, query the
// parameters of its argument, project the shared folder (empty without one), home the home
// folder.
std::expected<wire::FetchOut, wire::fetchErr> fetchTriggers(triggerCache& cache, std::string_view op,
                                                              const std::map<std::string, std::vector<std::string>>& query,
                                                              const std::string& project, const std::string& home);

}  // namespace agent
