#pragma once
// Small pieces the load drivers share: loopback connections, percentiles and medians.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace load {

// A TCP connection to 127.0.0.1:port with Nagle off; any failure ends the driver.
inline int dialLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// A socket listening on 127.0.0.1 at a free port (written to port); -1 when it cannot be made.
inline int listenLoopback(uint16_t& port, int backlog = 1) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

inline void sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      std::perror("send");
      std::exit(1);
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// One request on a connection of its own: sends req (head and body) and reads the answer's
// head and its Content-Length body. Returns the status, 0 when the connection ended first.
// The connection is reset at the end, so that many of them leave no ports waiting.
inline int roundTrip(uint16_t port, std::string_view req, std::string* body = nullptr) {
  int fd = dialLoopback(port);
  sendAll(fd, req);
  std::string in;
  int status = 0;
  char buf[16384];
  for (;;) {
    size_t he = in.find("\r\n\r\n");
    if (he != std::string::npos) {
      size_t cl = in.find("Content-Length: ");
      size_t n = cl < he ? std::strtoul(in.c_str() + cl + 16, nullptr, 10) : 0;
      if (in.size() >= he + 4 + n) {
        status = in.size() > 12 ? std::atoi(in.c_str() + 9) : 0;
        if (body) body->assign(in, he + 4, n);
        break;
      }
    }
    ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got <= 0) break;
    in.append(buf, static_cast<size_t>(got));
  }
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
  return status;
}

// The p-th quantile (0 to 1) by nearest rank; 0 for no samples.
inline double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// The median time of `runs` calls of f, in the unit of Ratio (std::milli: milliseconds).
template <class Ratio = std::milli, class F>
double medianTime(int runs, F&& f) {
  std::vector<double> t;
  for (int k = 0; k < runs; ++k) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    t.push_back(std::chrono::duration<double, Ratio>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(t.begin(), t.end());
  return t.empty() ? 0 : t[t.size() / 2];
}

// printf into a string, for the fields of a summary line.
template <typename... A>
std::string text(const char* fmt, A... a) {
  char buf[256];
  std::snprintf(buf, sizeof buf, fmt, a...);
  return buf;
}

// A target with its verdict, as the table shows it: "< 5 ms: met" or "< 5 ms: MISSED".
inline std::string verdict(std::string_view target, bool met) {
  return std::string(target) + (met ? ": met" : ": MISSED");
}

// The line scripts/bench gathers into its table; "-" where a field has nothing.
inline void summary(std::string_view name, std::string_view figure, std::string_view reference = "-",
                    std::string_view ratio = "-", std::string_view target = "-") {
  std::printf("SUMMARY\t%.*s\t%.*s\t%.*s\t%.*s\t%.*s\n", int(name.size()), name.data(), int(figure.size()),
              figure.data(), int(reference.size()), reference.data(), int(ratio.size()), ratio.data(),
              int(target.size()), target.data());
}

}  // namespace load
