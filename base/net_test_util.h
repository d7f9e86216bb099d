#pragma once
// Test helpers for the network tests: a raw loopback client with bounded waits, a counter of
// chunked response bytes, and a server fixture on 127.0.0.1:0.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base::nettest {

// Follows a chunked HTTP response as its bytes arrive, counting the body's bytes without
// keeping them (for answers of hundreds of MiB).
class ChunkedCounter {
 public:
  // Takes the next bytes received; false once the head is in and its status is not 200.
  bool feed(const char* p, size_t n) {
    for (const char* end = p + n; p < end && !done_;) {
      if (inHead_) {
        line_.push_back(*p++);
        if (line_.ends_with("\r\n\r\n")) {
          if (line_.compare(0, 12, "HTTP/1.1 200") != 0) return false;
          inHead_ = false;
          line_.clear();
        }
      } else if (left_ > 0) {
        size_t k = std::min(left_, static_cast<size_t>(end - p));
        p += k;
        left_ -= k;
        body_ += k;
        if (left_ == 0) crlf_ = 2;
      } else if (crlf_ > 0) {
        ++p;
        --crlf_;
      } else {
        line_.push_back(*p++);
        if (line_.ends_with("\r\n")) {
          left_ = std::strtoul(line_.c_str(), nullptr, 16);
          line_.clear();
          done_ = left_ == 0;
        }
      }
    }
    return true;
  }
  bool done() const { return done_; }  // the last chunk has come
  size_t body() const { return body_; }

 private:
  std::string line_;  // the head, then a chunk's size line
  bool inHead_ = true, done_ = false;
  size_t left_ = 0;  // bytes of the current chunk still to come
  size_t crlf_ = 0;  // bytes of the line end after a chunk still to come
  size_t body_ = 0;
};

// A blocking loopback TCP client whose reads give up after a bound.
class RawClient {
 public:
  // from: the loopback address to connect from ("127.0.0.2"), else the system's choice.
  explicit RawClient(uint16_t port, const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (from) {
      sockaddr_in b{};
      b.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &b.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&b), sizeof b);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return ok_; }
  int fd() const { return fd_; }
  bool send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Reads until `marker` has arrived; nullopt on timeout or end of stream first.
  std::optional<std::string> readUntil(std::string_view marker, std::chrono::milliseconds bound = std::chrono::seconds(5)) {
    auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
      size_t at = buf_.find(marker);
      if (at != std::string::npos) {
        std::string out = buf_.substr(0, at + marker.size());
        buf_.erase(0, at + marker.size());
        return out;
      }
      if (!readMore(end)) return std::nullopt;
    }
  }
  // Reads until the server closes (true) or the bound passes (false); the bytes in all().
  bool readToEnd(std::chrono::milliseconds bound = std::chrono::seconds(5)) {
    auto end = std::chrono::steady_clock::now() + bound;
    while (true) {
      int r = readOnce(end);
      if (r == 0) return true;
      if (r < 0) return false;
    }
  }
  // Reads one whole response (Content-Length or chunked).
  std::optional<std::string> readResponse(std::chrono::milliseconds bound = std::chrono::seconds(5)) {
    auto head = readUntil("\r\n\r\n", bound);
    if (!head) return std::nullopt;
    std::string lower;
    for (char c : *head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto end = std::chrono::steady_clock::now() + bound;
    if (lower.find("transfer-encoding: chunked") != std::string::npos) {
      auto body = readUntil("0\r\n\r\n", bound);
      if (!body) return std::nullopt;
      return *head + *body;
    }
    size_t cl = lower.find("content-length: ");
    size_t n = cl == std::string::npos ? 0 : std::stoul(lower.substr(cl + 16));
    if (lower.rfind("head ", 0) == 0) n = 0;
    while (buf_.size() < n)
      if (!readMore(end)) return std::nullopt;
    std::string out = *head + buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }
  const std::string& all() const { return buf_; }

 private:
  bool readMore(std::chrono::steady_clock::time_point end) { return readOnce(end) > 0; }
  int readOnce(std::chrono::steady_clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -1;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return -1;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return 0;
    buf_.append(tmp, static_cast<size_t>(n));
    return 1;
  }
  int fd_ = -1;
  bool ok_ = false;
  std::string buf_;
};

}  // namespace base::nettest

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace base::nettest {

// A throwaway self-signed certificate for localhost and 127.0.0.1 (PEM).
struct TestCert {
  std::string certPem, keyPem;
};
inline TestCert makeTestCert() {
  TestCert out;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  X509_add_ext(x, san, -1);
  X509_EXTENSION_free(san);
  X509_EXTENSION* bc = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE");
  X509_add_ext(x, bc, -1);
  X509_EXTENSION_free(bc);
  X509_sign(x, key, EVP_sha256());
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  out.certPem.assign(data, static_cast<size_t>(n));
  BIO_free(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  n = BIO_get_mem_data(b, &data);
  out.keyPem.assign(data, static_cast<size_t>(n));
  BIO_free(b);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace base::nettest
