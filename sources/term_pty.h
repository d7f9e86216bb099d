#pragma once
// The built-in terminal backend: every terminal is a login shell on a pseudo-terminal the agent
// opens itself; one reader thread per shell feeds its output to a screen emulator.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "sources/term.h"
#include "sources/term_screen.h"

namespace sources {

inline constexpr size_t kPtyChunkBytes = 32768;
// The longest a write to a shell's input may wait for room; emulator replies wait less.
inline constexpr auto kPtyWriteLimit = std::chrono::seconds(5);
inline constexpr auto kPtyReplyLimit = std::chrono::seconds(1);

// The bytes of one key name; appCursor: the program asked for application cursor keys.
std::string keyBytes(std::string_view name, bool appCursor);

class ptyBackend final : public termBackend {
 public:
  explicit ptyBackend(base::Clock& clock, std::chrono::nanoseconds writeLimit = kPtyWriteLimit);
  ~ptyBackend() override;
  ptyBackend(const ptyBackend&) = delete;
  ptyBackend& operator=(const ptyBackend&) = delete;

  base::Result<termCap> Capture(const std::string& pane, int history) override;
  base::Result<void> Keys(const std::string& pane, const std::vector<std::string>& keys) override;
  base::Result<std::vector<termPane>> List() override;
  base::Result<std::string> New(const std::string& name, int cols, int rows) override;
  base::Result<void> Resize(const std::string& pane, int cols, int rows) override;
  base::Result<void> Type(const std::string& pane, const std::string& text) override;

  // One write of all bytes to the shell's input, within the write limit; no lock is held while
  // it waits for room.
  base::Result<void> write(const std::string& pane, std::string_view bytes);
  // The terminal's output is stopped (Ctrl-S); typing is refused meanwhile, keys still go.
  bool stopped(const std::string& pane);

  // For tests and benchmarks: the longest time one chunk held a session's lock, and the longest
  // the reader worked under it (its thread's CPU time: without the time other processes took
  // the processor from it meanwhile).
  std::chrono::nanoseconds longestHold() const { return std::chrono::nanoseconds(hold.load()); }
  std::chrono::nanoseconds longestHoldWork() const { return std::chrono::nanoseconds(holdWork.load()); }

 private:
  struct sess {
    std::string id, name, prog, dir;
    int f = -1;
    int pid = -1;
    int wake = -1, wakeRead = -1;  // written by the destructor to stop the reader
    std::mutex mu;
    vt screen;
    base::SysTime act{};
    bool dead = false;
    bool stopped = false;  // output held by XOFF, from the master's packet mode
    std::string replies;   // emulator answers, written by the reader outside mu
    std::thread reader;
    sess(int w, int h) : screen(w, h) {}
  };

  std::shared_ptr<sess> get(const std::string& id);
  void read(sess& s, int wakeRead);
  base::Result<void> send(const std::string& pane, std::string_view bytes, bool typing);

  base::Clock& clock;
  const std::chrono::nanoseconds writeLimit;
  std::mutex mu;
  std::vector<std::shared_ptr<sess>> all;
  int n = 0;
  std::atomic<int64_t> hold{0}, holdWork{0};
};

}  // namespace sources
