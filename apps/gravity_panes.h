#pragma once
// Antigravity panes: the conversation panes of the shown hosts, the current-pane choice and
// the chat atoms of that pane, a pane picker or a status.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/chat_reader.h"
#include "apps/gravity_hosts.h"
#include "apps/gravity_sidebar.h"
#include "capture/atom.h"
#include "capture/driver.h"

namespace capture {
class AXDriver;
}  // namespace capture

namespace apps {

inline constexpr std::string_view kGravityNoConversationText = "未识别到 Antigravity 会话，请在 Mac 打开会话后重试";
inline constexpr std::string_view kGravityOpenToChooseText = "在 Antigravity 打开会话后即可选择";
inline constexpr std::string_view kGravityUncheckedText = "无法核对 Antigravity 的会话标题和输入框";
inline constexpr std::string_view kGravityChooseText = "请从「会话与控件」选择 Antigravity 分栏";
inline const std::string kGravityAmbiguous = std::string("\0ambiguous", 10);

// The chat atoms of the panes; none when the tree shows no Antigravity conversation view.
std::optional<std::vector<capture::Atom>> gravityPanes(capture::AXDriver& d, const std::vector<const capture::Node*>& areas,
                                                       ChatParts& parts, GravityServices& services);
// gravityUID back to uid, shared identities disabled, the list's version tied to its current row.
void restoreGravityThreadUIDs(std::vector<capture::Atom>& atoms, std::string_view key);

// The current pane among panes (an index, -1 when none); may rewrite selection.
int gravityCurrentPane(std::string& selection, const std::vector<GravityPane>& panes,
                       const std::map<std::string, int>& keyCount,
                       const std::function<const std::vector<capture::Item>&(const capture::Node*)>& rowsOf);
void followGravitySidebar(capture::AXDriver& d, std::string_view target);
void clearGravitySidebar(capture::AXDriver& d);
bool isGravityPaneOpen(const capture::AXDriver& d, const capture::JobAction& job);

// The source seen through its selected pane: Scan reads the tree it already holds.
// It shares the source's record: item versions and the pushed flag are the source's, while an
// unchanged frame is never claimed (the projection reads the tree anew).
class GravityProjection final : public capture::Driver, public capture::Faster, public capture::Budgeter,
                                public capture::Refresher, public capture::Fetcher, public capture::probeScans,
                                public capture::itemVersions {
 public:
  explicit GravityProjection(capture::AXDriver& d) : d_(d) {}
  base::Result<void> Act(const capture::Atom& atom, const std::string& verb, const std::string& arg) override;
  std::string App() override;
  base::Result<std::vector<capture::Atom>> Scan() override;
  bool Fast() override;
  void Budget(int64_t n) override;
  void Refresh() override;
  wire::FetchResult Fetch(const std::string& op, const wire::FetchQuery& query, const std::string& body) override;
  bool unchangedSincePush() override { return false; }
  void setPushed(bool pushed) override;
  int64_t deferredWork() override;
  void forceFullScan() override;
  bool smallTree() override;
  bool fullScanBefore(const std::string& name, const capture::JobAction& job) override;
  bool setsThroughClipboard() override { return true; }
  bool versionedItem(const capture::Atom& atom, const capture::Item& item) override;

 private:
  capture::AXDriver& d_;
};

}  // namespace apps
