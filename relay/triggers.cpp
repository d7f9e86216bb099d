#include "relay/triggers.h"

#include "base/utf8.h"
#include "relay/answer.h"
#include "relay/auth.h"
#include "relay/fetch.h"
#include "relay/relay.h"
#include "wire/blocks.h"

namespace relay {
namespace {

using base::Request;
using base::ResponseWriter;

std::string trimmedQuery(const Request& req, std::string_view key) {
  return std::string(base::utf8::trimSpace(req.query(key).value_or("")));
}

}  // namespace

boost::asio::awaitable<void> hTriggers(Relay& r, Request& req, ResponseWriter& w, const std::string& user,
                                       std::chrono::nanoseconds wait) {
  std::string dev = trimmedQuery(req, "device");
  if (!wire::validSegment(dev)) {
    fail(w, 400, kTriggersDeviceText);
    co_return;
  }
  std::map<std::string, std::vector<std::string>> params;
  for (std::string_view key : {"app", "project"}) {
    std::string v = trimmedQuery(req, key);
    if (!v.empty()) params[std::string(key)].push_back(std::move(v));
  }
  Job job;
  job.ID = newToken();
  job.Addr = std::string(kTriggersAddr);
  job.Verb = "fetch";
  job.Arg = encodeQuery(params);
  job.Deadline = r.clock().now() + kFetchJobValid;
  fetchTexts texts;
  texts.timeout = kTriggersTimeoutText;
  co_await relayFetch(r, req, w, user, dev, std::move(job), wait, texts);
}

void triggersRoutes(Relay& r, base::Router& mux, std::chrono::nanoseconds wait) {
  mux.handle("GET /api/triggers", user(r, [&r, wait](Request& req, ResponseWriter& w, const std::string& u) {
               return hTriggers(r, req, w, u, wait);
             }));
}

}  // namespace relay
