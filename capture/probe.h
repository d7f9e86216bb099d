#pragma once
// The agent's client of the outside probe: one long-lived "probe serve" child per (probe
// path, key), one JSON request line and one JSON answer line at a time, and one-shot runs.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/process.h"
#include "capture/dump.h"

namespace capture {

inline constexpr std::chrono::seconds kProbeAnswerTimeout{20};
inline constexpr std::chrono::seconds kProbeRunTimeout{20};
// An answer line is read whole, however long; beyond this bound it is refused.
inline constexpr size_t kProbeAnswerMaxBytes = size_t{256} << 20;

// A refusal by the probe: ok false with its error text and code.
struct ProbeErr {
  std::string Msg;
  int64_t Code = 0;
};
inline constexpr int64_t kProbeCodeNotRunning = 2;
inline constexpr int64_t kProbeCodeMoved = 3;

// The failure of a call: the error, and the probe's refusal when that is what it was (the
// error's text is then the refusal's message).
struct ProbeFailure {
  base::Error err;
  std::optional<ProbeErr> refusal;
  int64_t code() const { return refusal ? refusal->Code : 0; }
};
template <class T>
using ProbeResult = std::expected<T, ProbeFailure>;

class Probe {
 public:
  explicit Probe(std::string path) : path_(std::move(path)) {}
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;
  ~Probe();

  // One request and its answer; on success the whole answer line, line feed included.
  ProbeResult<std::string> call(const base::json::Object& request);

  const std::string& path() const { return path_; }
  // The child's process id, -1 when none runs.
  pid_t pid();
  // Tests shorten the answer wait.
  void setAnswerTimeout(std::chrono::milliseconds t);

 private:
  void endChild();  // kill, reap in the background, forget

  std::string path_;
  std::mutex mu;
  std::optional<base::Child> cmd;
  std::chrono::milliseconds answerTimeout_{kProbeAnswerTimeout};
};

// The shared probe for (path, key); created idle on first use, never removed.
Probe& probeAt(std::string_view path, std::string_view key);

// One-shot run: its standard output, and the failure beside it.
struct ProbeRun {
  std::string out;
  std::optional<base::Error> err;
};
ProbeRun runProbe(const std::string& path, const std::vector<std::string>& args,
                  std::chrono::milliseconds timeout = kProbeRunTimeout);

// The members of a scan or sync request, in the order built.
base::json::Object scanRequest(std::string_view op, bool browser, std::string_view bundle, int64_t budget);

// A do request (the action on one node).
struct DoRequest {
  bool browser = false;
  std::string windowScope;
  bool composing = false;
  int64_t chatRoot = -1;
  int64_t chatPage = -1;
  std::string chatURL;
  std::string linkDocument;
  std::string linkTarget;
  int64_t linkRoot = -1;
  std::string scope;
  int64_t draftIndex = -1;
  bool strict = false;
  std::string bundle;
  int64_t idx = 0;
  std::string act;
  std::string role;
  std::string label;
  std::string arg;
  base::json::Object toJSON() const;
};
base::json::Object frontRequest(std::string_view bundle);

// The members of a scan or sync answer; dump holds a whole dump when one came.
struct SyncAnswer {
  bool same = false;
  bool busy = false;
  int64_t deferred = 0;
  bool full = false;
  std::vector<PatchOp> patch;
  int64_t count = 0;
  std::optional<Dump> dump;  // scan answers and full sync answers
};
// isScan: the answer to a scan (always a whole dump). Errors: "探针输出看不懂：…" for the
// members, "探针输出不是 dump：…" for the dump.
base::Result<SyncAnswer> decodeSyncAnswer(std::string_view line, bool isScan);

}  // namespace capture
