#pragma once
// Fetch jobs on the agent: who answers (media, the trigger catalog, or the source of the
// app), the refusal of the privacy pause, errors as JSON answers, and the upload of the
// answer to the relay, compressed when it is JSON or text over 1 KiB.
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/http.h"
#include "capture/driver.h"
#include "wire/job.h"

namespace agent {

inline constexpr size_t kFetchGzipOverBytes = 1024;
inline constexpr auto kFetchUploadTimeout = std::chrono::seconds(180);

// An answer ready to go: the headers and either a body or a stream.
struct fetchUpload {
  std::string id;
  base::Headers headers;
  std::string body;
  std::function<base::Result<void>(const wire::FetchOut::Writer&)> stream;
};

// The answer of the source, or the fetchErr of a failure (never both).
wire::FetchResult safeFetch(capture::Fetcher& f, const std::string& op, const wire::FetchQuery& query,
                               const std::string& body);

class fetchAnswers {
 public:
  using answerer = std::function<wire::FetchResult(const std::string& op, const wire::FetchQuery& query,
                                                      const std::string& body)>;
  struct options {
    std::string relay, token;  // the upload's address and credential
    std::function<std::vector<capture::Driver*>()> drivers;
    // The app's lock, waited for until the time given (for ever when it is zero).
    std::function<std::unique_lock<std::timed_mutex>(const std::string& app, base::SysTime until)> lock;
    std::function<std::string()> share;
    std::function<bool()> paused;
    answerer media;     // app "media"; 404 for every kind when empty
    answerer triggers;  // app "triggers"; as another app when empty
    base::Clock* clock = nullptr;
    // Sends the upload; posts it to the relay when empty.
    std::function<void(fetchUpload&)> send;
  };
  explicit fetchAnswers(options o);

  // Answers one fetch job through its upload; nothing when its deadline has passed.
  void fetch(const wire::Job& job);

 private:
  wire::FetchResult answer(const std::string& app, const std::string& op, const wire::Job& job);
  void post(fetchUpload& up);

  options o_;
};

// The fetch changes something on the Mac or captures its screen: the audit word of its
// refusal under the privacy pause, empty when it is answered as usual.
std::string pausedFetchWord(const std::string& app, const std::string& op);

}  // namespace agent
