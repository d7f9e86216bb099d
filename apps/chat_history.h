#pragma once
// History paging: every state of a transcript named by a chain of digests over its rows,
// the messages atom's archive and messagesMeta built from them, and the history fetch that
// answers earlier rows page by page while the transcript still has the named state.
#include <string>
#include <vector>

#include "capture/atom.h"
#include "capture/ax_driver.h"
#include "wire/fetch.h"

namespace apps {

inline constexpr size_t kHistoryPageRows = 40;
inline constexpr int64_t kHistoryPageCost = 131072;
inline constexpr int64_t kHistoryPartCost = 32;
inline constexpr size_t kHistoryVersionChars = 64;

inline constexpr std::string_view kHistoryBadRequestText = "历史请求无效";
inline constexpr std::string_view kHistoryChangedText = "会话或历史已变化，请返回当前输出";
inline constexpr std::string_view kHistoryRangeText = "历史范围已变化";

// The digests of a source's last transcript (historyCache of AXDriver).
struct historyPrefixCache : capture::SourceState {
  std::string scopeKey;
  std::vector<capture::Item> items;
  std::vector<capture::ChatPrefix> sums;  // sums[k] covers the first k rows
};

// The hidden rows that a forced scan found (historyRead of AXDriver, only during a fetch).
struct chatArchive : capture::SourceState {
  std::string version;
  std::vector<capture::Item> rows;

  wire::FetchResult page(const std::string& version, const std::vector<capture::Item>& rows, int64_t before) const;
};

std::string prefixText(const capture::ChatPrefix& p);
// sums[0] of a conversation.
capture::ChatPrefix historyRoot(const std::string& bundle, const std::string& app, const std::string& context);
// sums[k+1] from sums[k] and row k.
capture::ChatPrefix historyNext(const capture::ChatPrefix& prev, const capture::Item& row);

// rows.size() + 1 digests, recomputed from the first row that changed since the last call.
std::vector<capture::ChatPrefix> cachedHistorySums(capture::AXDriver& d, const std::vector<capture::Item>& rows,
                                                   const std::string& context);

// The messages atom gets its context, archive, earlierCount and prior; messagesMeta is
// appended. Atoms unchanged without a context or a messages list.
std::vector<capture::Atom> exposeHistory(capture::AXDriver& d, std::vector<capture::Atom> atoms,
                                         const std::vector<capture::Item>& rows, const std::string& context);

// The fetch kind history: query version and before, no body. Runs a forced full scan.
wire::FetchResult fetchHistory(capture::AXDriver& d, const wire::FetchQuery& query, const std::string& body);

}  // namespace apps
