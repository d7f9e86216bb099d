#pragma once
// UI telemetry and bug reports of the phone client: scrubbing (fixed vocabularies, the
// identifier rule, clamped numbers, secrets redacted from free text), usage counters per user
// in memory, and each user's newest bug reports in bug-reports.json beside relay.json, with
// their screenshots in private files of their own.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/http.h"
#include "base/json.h"
#include "base/router.h"
#include "relay/accounts.h"
#include "relay/relay.h"

namespace relay {

inline constexpr size_t kTelemetryBodyMaxBytes = 131072;
inline constexpr size_t kTelemetryBatchMax = 50;
inline constexpr size_t kBugBodyMaxBytes = 1048576;
inline constexpr size_t kBugScreenshotMaxBytes = 524288;
inline constexpr size_t kBugCaptionMaxChars = 4000;
inline constexpr size_t kBugCapturedAtMaxChars = 40;
inline constexpr size_t kBugLabelMaxChars = 48;
inline constexpr size_t kBugDeviceNameMaxChars = 64;
inline constexpr size_t kBugBlocksMax = 32;
inline constexpr size_t kBugBreadcrumbsMax = 50;
inline constexpr size_t kBugReportsPerUser = 100;
inline constexpr size_t kBugListDefault = 20;
inline constexpr size_t kBugListMax = 50;
inline constexpr size_t kTelemetryTopMax = 20;
inline constexpr size_t kTelemetryIdentMaxBytes = 80;
inline constexpr int64_t kTelemetryDurationMaxMs = 86400000;
inline constexpr int64_t kTelemetrySideMax = 8192;
inline constexpr int64_t kTelemetryTabletMinWidth = 600;
// bug-reports.json holds at most this much when read back.
inline constexpr size_t kBugFileMaxBytes = size_t{256} << 20;

inline constexpr std::string_view kTelemetryTooLargeText = "请求体超过大小限制";
inline constexpr std::string_view kTelemetryEmptyText = "events 不能为空";
inline constexpr std::string_view kTelemetryTooManyText = "单次上报最多 50 条事件";
inline constexpr std::string_view kBugPinText = "浮标坐标需在 0..1 范围内";
inline constexpr std::string_view kBugShotTooLargeText = "截图超过 512 KiB 限制";
inline constexpr std::string_view kBugShotFormatText = "截图格式仅支持 base64 PNG/JPEG/WebP";
inline constexpr std::string_view kBugEmptyText = "请填写问题描述或附带画面标注";

// The four redactions of free text: private-key blocks, bearer credentials, well-known key
// and token shapes, credential assignments.
std::string stripTelemetrySecrets(std::string_view text);
// Redaction for free text that people write (captions, labels, device names): the four
// above, then relay tokens: token= query values and 32-character session tokens.
std::string stripRelayTokens(std::string_view text);
// Redacted, trimmed, at most max characters.
std::string sanitizeBugText(std::string_view text, size_t max);
// Trimmed; empty unless 1 to 80 bytes of [A-Za-z0-9_.:/-] that the redaction leaves alone.
std::string sanitizeTelemetryIdent(std::string_view text);

struct TelemetryLayout {
  std::string formFactor, orientation, handedness;
  int64_t width = 0, height = 0;
  std::optional<std::pair<int64_t, int64_t>> resizeDelta;  // dw, dh
};

struct TelemetryEvent {
  std::string event, surface, controlId, dslComponentId, dslPreset;
  TelemetryLayout layout;
  int64_t ts = 0;
  std::optional<int64_t> durationMs;
  int64_t sessionSeq = 0;
};

// One received event, scrubbed; nullopt when its event name or surface is not known.
// nowMs is the default of ts. A member of the wrong type fails.
base::Result<std::optional<TelemetryEvent>> scrubEvent(const base::json::Value& v, int64_t nowMs);
base::json::Value eventJSON(const TelemetryEvent& e);

struct TelemetryBucket {
  int64_t total = 0, resizes = 0, stretches = 0;
  std::map<std::string, int64_t> byEvent, byControl, byComponent, bySurface, byFormFactor, byHandedness;
  std::map<std::string, std::string> presets;  // component id → the last preset seen
  std::optional<base::SysTime> last;
};

// A stored bug report: its JSON record (without the screenshot when that lives in a file of
// its own) and where its screenshot is.
struct BugReport {
  std::string id;
  base::json::Object record;
  bool shotFile = false;  // the screenshot is <shots>/<id>, not in the record
};

// The relay's one telemetry store. mu guards the buckets and reports; writeMu serialises the
// writes of the report file, which are made outside mu from a copy taken under it.
struct TelemetryStore {
  std::mutex mu;
  bool loaded = false;
  std::map<std::string, TelemetryBucket> buckets;
  std::map<std::string, std::vector<BugReport>> reports;
  uint64_t version = 0;  // of reports, one more per change

  std::mutex writeMu;
  uint64_t written = 0;  // the version bug-reports.json holds
};

struct RecordCounts {
  size_t accepted = 0, dropped = 0;
};
RecordCounts recordEvents(TelemetryStore& s, const std::string& user, const std::vector<std::optional<TelemetryEvent>>& events,
                          base::SysTime now);
base::json::Value summary(TelemetryStore& s, const std::string& user);

// bug-reports.json beside relay.json (dataPath), and the folder of the screenshots.
std::string bugReportsPath(const std::string& dataPath);
std::string bugShotsDir(const std::string& dataPath);
// Removes the temporaries of report writes that a killed relay left (at start, under the lock).
void removeBugReportLeftovers(const std::string& dataPath);

// The POST /api/bug-report body, checked, scrubbed and stored: 201 with the receipt, or the
// refusal; 503 when the report could not be written (it is then not kept). Blocking: file
// writes with fsync.
Answer fileBugReport(TelemetryStore& s, const std::string& dataPath, const std::string& user, const base::json::Value& body,
                     base::SysTime now);
// The first limit reports of user, newest first, with their screenshots or without. Blocking.
std::vector<base::json::Object> listBugReports(TelemetryStore& s, const std::string& dataPath, const std::string& user,
                                               size_t limit, bool withScreenshots);
// The limit query value: 20 when empty, not all digits or 0; at most 50.
size_t bugListLimit(std::optional<std::string> raw);

// The "telemetry" route family: POST /api/telemetry, GET /api/telemetry/summary,
// POST /api/bug-report and GET /api/bug-reports, behind the session check, all no-store.
void telemetryRoutes(Relay& r, base::Router& mux);

}  // namespace relay
