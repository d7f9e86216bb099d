#include "agent/fetch_answer.h"

#include <algorithm>
#include <exception>
#include <iterator>

#include "agent/agent.h"
#include "agent/privacy.h"
#include "agent/status.h"
#include "base/gzip.h"
#include "base/http_client.h"
#include "base/json.h"
#include "wire/fetch.h"

namespace agent {
namespace {

constexpr std::string_view kNoFetcherText = "这台设备上没有能按需取的来源 ";
constexpr std::string_view kShareChangedFilesText = "共享已变化，请重新打开文件";
constexpr std::string_view kNoAnswerText = "来源没有回答";
constexpr std::string_view kSourceFaultText = "来源出错：";
constexpr std::string_view kMediaUnknownText = "不支持的媒体操作：";
constexpr int kPausedStatus = 423;
constexpr int kBusyStatus = 503;
constexpr auto kFetchResponseRead = std::chrono::seconds(30);

std::string errorBody(std::string_view message) {
  base::json::Object o;
  o["error"] = std::string(message);
  return base::json::jsonBytes(o);
}

wire::FetchQuery queryOf(std::string_view raw) {
  wire::FetchQuery q;
  for (auto& [k, v] : base::parseQuery(raw)) q[k].push_back(v);
  return q;
}

// The fetch operations of the shared folder that write, audited as "files" when refused.
constexpr std::string_view kFileWriteOps[] = {"save", "write", "new", "mkdir", "edit", "delete"};

int64_t fetchMsSince(base::Clock& c, base::SteadyTime t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(c.steady() - t0).count();
}

}  // namespace

std::string pausedFetchWord(const std::string& app, const std::string& op) {
  if (app == "media") return "attach";
  if (op == "screen" || op == "live" || op == "snapshot") return "screen";
  if (app == "files" && std::find(std::begin(kFileWriteOps), std::end(kFileWriteOps), op) != std::end(kFileWriteOps))
    return "files";
  return {};
}

wire::FetchResult safeFetch(capture::Fetcher& f, const std::string& op, const wire::FetchQuery& query,
                               const std::string& body) {
  try {
    wire::FetchResult r = f.Fetch(op, query, body);
    if (r && !*r) return std::unexpected(wire::fetchErr{500, std::string(kNoAnswerText)});
    return r;
  } catch (const std::exception& e) {
    return std::unexpected(wire::fetchErr{500, std::string(kSourceFaultText) + e.what()});
  } catch (...) {
    return std::unexpected(wire::fetchErr{500, std::string(kSourceFaultText) + "unknown"});
  }
}

fetchAnswers::fetchAnswers(options o) : o_(std::move(o)) {
  if (!o_.clock) o_.clock = &base::Clock::system();
}

wire::FetchResult fetchAnswers::answer(const std::string& app, const std::string& op, const wire::Job& job) {
  if (app == "media") {
    if (!o_.media) return std::unexpected(wire::fetchErr{404, std::string(kMediaUnknownText) + op});
    return o_.media(op, queryOf(job.Arg), job.Item);
  }
  if (app == "triggers" && o_.triggers) return o_.triggers(op, queryOf(job.Arg), job.Item);
  capture::Driver* src = nullptr;
  if (o_.drivers)
    for (capture::Driver* d : o_.drivers())
      if (d->App() == app) {
        src = d;
        break;
      }
  capture::Fetcher* f = src ? capture::capabilityOf<capture::Fetcher>(*src) : nullptr;
  if (!f) return std::unexpected(wire::fetchErr{404, std::string(kNoFetcherText) + app});
  wire::FetchQuery q = queryOf(job.Arg);
  std::unique_lock<std::timed_mutex> held;
  if (op == "history" && o_.lock) {
    base::SysTime until{};
    if (job.Deadline != base::SysTime{})
      until = std::chrono::system_clock::now() + (job.Deadline - o_.clock->now());
    held = o_.lock(app, until);
    if (held.mutex() && !held.owns_lock())
      return std::unexpected(wire::fetchErr{kBusyStatus, std::string(kAgentBusyFetchText)});
  }
  if (auto* project = capture::capabilityOf<capture::projectBound>(*src);
      project && project->projectFetches() && !currentProject(o_.share ? o_.share() : std::string(), q))
    return std::unexpected(wire::fetchErr{409, std::string(kShareChangedFilesText)});
  return safeFetch(*f, op, q, job.Item);
}

void fetchAnswers::fetch(const wire::Job& job) {
  base::Clock& clock = *o_.clock;
  if (clock.now() > job.Deadline) return;
  base::SteadyTime start = clock.steady();
  std::string_view addr = job.Addr;
  size_t slash = addr.find('/');
  std::string app(addr.substr(0, slash));
  std::string op(slash == std::string_view::npos ? std::string_view() : addr.substr(slash + 1));
  fetchUpload up;
  up.id = job.ID;
  if (std::string word = pausedFetchWord(app, op); !word.empty() && o_.paused && o_.paused()) {
    emitDesktopAudit(app, word, "paused");
    up.headers.set("Content-Type", "application/json");
    up.headers.set("X-Fetch-Status", std::to_string(kPausedStatus));
    up.headers.set("X-Fetch-Ms", std::to_string(fetchMsSince(clock, start)));
    up.body = errorBody(kPrivacyPausedText);
    post(up);
    return;
  }
  wire::FetchResult r = answer(app, op, job);
  wire::FetchOut out;
  if (r) {
    out = std::move(**r);
  } else {
    out.Status = r.error().Code;
    out.Type = "application/json";
    out.Body = errorBody(r.error().Msg);
  }
  up.headers.set("Content-Type", out.Type);
  if (out.Status != 0) up.headers.set("X-Fetch-Status", std::to_string(out.Status));
  if (out.Meta) up.headers.set("X-Meta", base::escapePathSegment(base::json::jsonBytes(*out.Meta)));
  if (out.Stream) {
    up.stream = std::move(out.Stream);
  } else if (out.Body.size() > kFetchGzipOverBytes &&
             (out.Type.starts_with("application/json") || out.Type.starts_with("text/"))) {
    up.body = base::gzip(out.Body, base::kGzipFastest);
    up.headers.set("Content-Encoding", "gzip");
  } else {
    up.body = std::move(out.Body);
  }
  up.headers.set("X-Fetch-Ms", std::to_string(fetchMsSince(clock, start)));
  post(up);
}

void fetchAnswers::post(fetchUpload& up) {
  if (o_.send) {
    o_.send(up);
    return;
  }
  base::ClientRequest req;
  req.method = "POST";
  req.url = o_.relay + "/api/agent/fetch?id=" + base::escapePathSegment(up.id);
  req.headers = up.headers;
  req.headers.set("Authorization", "Bearer " + o_.token);
  base::ClientOptions opt;
  opt.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kFetchUploadTimeout);
  base::Client c(opt);
  if (!up.stream) {
    req.body = std::move(up.body);
    (void)c.fetchBlocking(std::move(req));
    return;
  }
  auto u = c.uploadBlocking(std::move(req));
  if (!u) return;
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kFetchUploadTimeout);
  base::Result<void> wrote = up.stream([&](std::string_view piece) { return (*u)->writeBlocking(piece, limit); });
  if (!wrote) {
    (*u)->cancel();  // the relay sees a broken body, not a complete one
    return;
  }
  if (!(*u)->finishBlocking(limit)) return;
  (void)(*u)->responseBlocking(std::chrono::duration_cast<std::chrono::milliseconds>(kFetchResponseRead));
}

}  // namespace agent
