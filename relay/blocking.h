#pragma once
// Slow work (password hashing, fsync) off the I/O threads, on a small pool of its own.
#include <boost/asio/awaitable.hpp>

#include <functional>

namespace relay {

inline constexpr int kBlockingThreads = 4;

// Runs fn on the blocking pool and resumes the caller on its own executor.
// Pass a named std::function (not a lambda made inside the co_await expression).
boost::asio::awaitable<void> runBlocking(std::function<void()> fn);

}  // namespace relay
