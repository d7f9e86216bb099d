#pragma once
// A stand-in for the Mac's window-picture helper application on loopback: GET /api/windows
// and POST /api/input behind a bearer token, for the tests of the helper source.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/http_server.h"
#include "base/io.h"
#include "base/router.h"

namespace media::testing {

class FakeHelper {
 public:
  explicit FakeHelper(std::string token) : token_(std::move(token)) {
    mux_.handle("GET /api/windows", [this](base::Request& req, base::ResponseWriter& w) {
      return answer(req, w, [this](const std::string&) { return windows; });
    });
    mux_.handle("POST /api/input", [this](base::Request& req, base::ResponseWriter& w) {
      return answer(req, w, [this](const std::string& body) {
        taps.push_back(body);
        return tapAnswer;
      });
    });
    io_ = std::make_unique<base::IoThreads>(1);
    server_ = std::make_unique<base::HttpServer>(*io_, mux_.handler());
    ok = server_->listen("127.0.0.1:0").has_value();
  }
  ~FakeHelper() {
    server_->stop();
    io_->stop();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

  // Set before a request; read after it.
  std::string windows = R"({"windows":[],"error":""})";
  std::string tapAnswer = R"({"ok":true,"why":""})";
  int status = 200;
  std::vector<std::string> taps;      // bodies of POST /api/input
  std::vector<std::string> paths;     // every request's target
  std::vector<std::string> contentTypes;
  bool ok = false;

 private:
  template <class F>
  boost::asio::awaitable<void> answer(base::Request& req, base::ResponseWriter& w, F f) {
    auto body = co_await req.readBody(1 << 20);
    std::lock_guard lk(mu_);
    paths.push_back(req.target());
    contentTypes.emplace_back(req.header("Content-Type"));
    if (req.header("Authorization") != "Bearer " + token_) {
      w.reply(401, "application/json", R"({"ok":false,"why":"token","error":"token"})");
      co_return;
    }
    w.reply(status, "application/json", f(body.value_or("")));
  }

  std::string token_;
  std::mutex mu_;
  base::Router mux_;
  std::unique_ptr<base::IoThreads> io_;
  std::unique_ptr<base::HttpServer> server_;
};

}  // namespace media::testing
