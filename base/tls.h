#pragma once
// TLS settings (OpenSSL) without the OpenSSL headers.
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

class TlsContext {
 public:
  // A server context from a PEM certificate chain and its PEM private key.
  static Result<std::shared_ptr<TlsContext>> server(std::string_view certPem, std::string_view keyPem);
  // A client context that verifies peers against the system's roots, plus `extraCaPem`
  // (PEM certificates; empty for none). Host names are checked by each connection.
  static Result<std::shared_ptr<TlsContext>> client(std::string_view extraCaPem = {});
  // A client context that verifies nothing: only for loopback peers (see insecureLoopbackTls).
  static std::shared_ptr<TlsContext> insecureClient();
  // The default client context (system roots), made once.
  static std::shared_ptr<TlsContext> defaultClient();

  ~TlsContext();
  void* native();  // boost::asio::ssl::context*

  struct Impl;
  explicit TlsContext(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace base
