#pragma once
// Runs one request through a handler without a server, with a recording response, for the
// tests of the route table, its answers, its checks and the web files.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http.h"

namespace relay::testing {

struct Served {
  int status;
  base::Headers headers;
  std::string body;
};

// A request body served from a string.
class StringBody : public base::detail::RequestIo {
 public:
  explicit StringBody(std::string body) : body_(std::move(body)) {}
  bool gone() const override { return false; }
  void cancel(uint64_t) override {}

 protected:
  boost::asio::awaitable<base::Result<size_t>> fill(char* p, size_t n, std::optional<base::SteadyTime>) override {
    size_t k = std::min(n, body_.size() - pos_);
    std::memcpy(p, body_.data() + pos_, k);
    pos_ += k;
    co_return k;
  }

 private:
  std::string body_;
  size_t pos_ = 0;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Runs one request through h; a body, when given, is the request's (with its length).
inline Served serveOnce(const base::Handler& h, const std::string& method, const std::string& target,
                        HeaderList headers = {}, std::optional<std::string> body = std::nullopt) {
  base::Headers hs;
  for (auto& [k, v] : headers) hs.add(k, v);
  base::Request req(method, target, hs);
  std::optional<StringBody> io;
  if (body) {
    io.emplace(*body);
    req.attach(&*io, 1, "127.0.0.1:9", false, static_cast<int64_t>(body->size()));
  }
  base::ResponseWriter w;
  boost::asio::io_context ioc;
  auto work = boost::asio::make_work_guard(ioc);
  auto done = [&work](std::exception_ptr) { work.reset(); };
  boost::asio::co_spawn(ioc, h(req, w), done);
  ioc.run();
  return Served{w.status(), w.header(), w.pending()};
}

// "METHOD /path" into its method and path (a pattern without method: GET).
inline std::pair<std::string, std::string> splitRoute(std::string_view route) {
  size_t sp = route.find(' ');
  if (sp == std::string_view::npos) return {"GET", std::string(route)};
  return {std::string(route.substr(0, sp)), std::string(route.substr(sp + 1))};
}

}  // namespace relay::testing
