#pragma once
// The Antigravity conversation catalog: the app's store on disk read through the sqlite3
// tool, its project and annotation files, cached per root; the merge of its conversations
// into the sidebar's thread rows; and the open of a catalog conversation through the sidebar.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "apps/gravity_sidebar.h"
#include "base/clock.h"
#include "base/error.h"
#include "capture/atom.h"
#include "capture/dump.h"

namespace capture {
class AXDriver;
}  // namespace capture

namespace apps {

inline constexpr auto kGravityCatalogFresh = std::chrono::seconds(2);
inline constexpr auto kGravityQueryTimeout = std::chrono::milliseconds(2000);
inline constexpr size_t kGravityQueryOutputMaxBytes = size_t{16} << 20;
inline constexpr size_t kGravityProjectFileMaxBytes = size_t{1} << 20;
inline constexpr size_t kGravityAnnotationMaxBytes = size_t{1} << 20;
inline constexpr size_t kGravityProjectConvs = 12;
inline constexpr size_t kGravityRecentConvs = 16;
inline constexpr size_t kGravityPreviewTitleChars = 240;
inline constexpr size_t kGravityMergeGroupsMax = 32;
inline constexpr std::string_view kGravityCLIProjectID = "default-cli-project";

struct gravityCatalogConv {
  std::string ID, ProjectID, ProjectName, Title, Status, LastModified;
  bool Pinned = false;
};

struct gravityCatalogProject {
  std::string ID, Name, LastModified;
  std::vector<gravityCatalogConv> Convs;
};

struct gravityCatalogSnapshot {
  std::vector<gravityCatalogProject> Projects;
  std::map<std::string, gravityCatalogConv> ByConvID;
  std::optional<gravityCatalogProject> CLIProject;
};
using GravityCatalogRef = std::shared_ptr<const gravityCatalogSnapshot>;

struct gravitySummaryRow {
  std::string ConversationID, Title, Preview, ProjectID, Status, LastModifiedTime, Source;
};

struct GravityAnnotation {
  std::string title;
  bool archived = false;
  bool pinned = false;
};

// Store file time and size, write-ahead file time and size, project and annotation folder times.
using GravityCatalogStamp = std::array<int64_t, 6>;

using GravityEnv = std::function<std::string(std::string_view)>;

// The catalog root of a bundle, empty when it has none; env the process environment when empty.
std::string gravityCatalogRoot(std::string_view bundle, const GravityEnv& env = {});
// The stamp; none when the store file is missing or a folder.
std::optional<GravityCatalogStamp> statGravityCatalog(const std::string& root);
base::Result<gravityCatalogSnapshot> readGravityCatalog(const std::string& root);
std::string sqliteFileURI(std::string_view path, bool immutable);
std::string sqlite3Binary();
base::Result<std::vector<gravitySummaryRow>> queryGravitySummaries(const std::string& store);
// The summaries query text.
std::string gravitySummariesQuery();
GravityAnnotation parseGravityAnnotation(std::string_view text);
GravityAnnotation readGravityAnnotation(const std::string& folder, std::string_view convID);
std::vector<gravityCatalogConv> selectGravityProjectConvs(std::vector<gravityCatalogConv> convs, size_t limit);

// The cache of one root and the recent conversations of each bundle.
class GravityCatalog {
 public:
  explicit GravityCatalog(base::Clock* clock = nullptr) : clock_(clock ? clock : &base::Clock::system()) {}
  GravityCatalogRef load(const std::string& root);
  void recordRecent(std::string_view bundle, std::string_view convID);
  std::vector<std::string> recent(std::string_view bundle);
  // Store reads so far (tests and benchmarks).
  int64_t reads() const;

 private:
  base::Clock* clock_;
  mutable std::mutex mu_;  // after rebuildMu_
  std::mutex rebuildMu_;
  std::string root_;
  GravityCatalogStamp stamp_{};
  std::optional<base::SteadyTime> checked_;
  GravityCatalogRef snap_;
  std::map<std::string, std::vector<std::string>, std::less<>> recent_;
  int64_t reads_ = 0;
};

// The process's catalog.
GravityCatalog& processGravityCatalog();
GravityCatalogRef loadGravityCatalog(std::string_view bundle, const GravityEnv& env = {});
void recordGravityRecentConv(std::string_view bundle, std::string_view convID);
std::vector<std::string> snapshotGravityRecentConvs(std::string_view bundle);

// Completes a sidebar reading with the catalog's conversations; the tables are updated.
void mergeGravityCatalogItems(capture::AXDriver& d, const capture::Node& host, GravitySidebarRead& read,
                              GravityCatalog& catalog);

// The catalog merge as the adapter's service.
class GravityCatalogServices : public GravityServices {
 public:
  explicit GravityCatalogServices(GravityCatalog* catalog = nullptr) : catalog_(catalog) {}
  void mergeCatalog(capture::AXDriver& d, const capture::Node& host, GravitySidebarRead& read) override;

 private:
  GravityCatalog* catalog_;
};

// Opening a catalog conversation through the sidebar.
inline constexpr auto kGravityOpenBudget = std::chrono::seconds(7);
inline constexpr auto kGravityScrollSettle = std::chrono::milliseconds(90);
inline constexpr auto kGravityPressSettle = std::chrono::milliseconds(160);
inline constexpr int kGravityShowMorePresses = 3;
inline constexpr int kGravityUpSteps = 12;
inline constexpr int kGravityDownStepsMax = 24;
inline constexpr double kGravityLaidOutHeight = 2;

struct gravitySidebarRow {
  std::string key;
  const capture::Node* node = nullptr;
};
struct gravityMountedProject {
  std::string name;
  const capture::Node* heading = nullptr;
  const capture::Node* button = nullptr;
  int convCount = 0;
  const capture::Node* showMoreBtn = nullptr;
  bool isLastProj = false;
};
struct gravitySidebarState {
  std::vector<gravitySidebarRow> rows;
  std::map<std::string, const capture::Node*> convLinks;
  std::map<std::string, gravityMountedProject> projects;
  std::string signature;
};

const capture::Node* gravityHostSidebar(const capture::Node* host, const std::vector<capture::Node>& nodes);
gravitySidebarState scanGravitySidebarState(const capture::Node* sidebar);
const capture::Node* findGravityHostByID(const std::vector<capture::Node>& nodes, std::string_view hostID,
                                         std::string_view destination, std::string_view title);
base::Result<void> openGravityCatalogItem(capture::AXDriver& d, const capture::Atom& atom, const capture::Item& item);

}  // namespace apps
