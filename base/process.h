#pragma once
// Child processes: spawned with arguments (never through a shell), pipes, timeouts, kill and reap.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

struct SpawnOptions {
  std::optional<std::vector<std::string>> env = {};  // whole environment; inherited when empty
  std::string dir = {};                          // working folder; inherited when empty
  bool pipeStdin = false;
  bool pipeStdout = false;
  bool pipeStderr = false;   // otherwise inherited
  bool stderrToStdout = false;
  bool stderrToNull = false;
  bool newProcessGroup = false;
};

struct ExitStatus {
  int code = -1;    // exit code, -1 when killed by a signal
  int signal = 0;   // the signal that ended it, 0 otherwise
  bool ok() const { return code == 0; }
};

class Child {
 public:
  Child() = default;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();  // kills and reaps a child still running

  pid_t pid() const { return pid_; }
  int stdinFd() const { return in_; }
  int stdoutFd() const { return out_; }
  int stderrFd() const { return err_; }
  void closeStdin();

  // Writes all of data to the child's standard input within the timeout.
  Result<void> write(std::string_view data, std::chrono::milliseconds timeout);
  // Reads one line (without its line feed) from standard output within the timeout; at most
  // maxBytes (tooLarge beyond); closed at the end of the stream.
  Result<std::string> readLine(std::chrono::milliseconds timeout, size_t maxBytes);

  void signal(int sig);
  void kill();  // SIGKILL (to the group with newProcessGroup)
  // Waits for the end; timeout is an error of kind timeout and leaves the child running.
  Result<ExitStatus> wait(std::chrono::milliseconds timeout);
  bool running();

 private:
  friend Result<Child> spawn(const std::vector<std::string>& argv, const SpawnOptions& opt);
  void release();  // closes the pipes, kills and reaps a child still running
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool group_ = false;
  bool reaped_ = false;
  ExitStatus status_;
  std::string buf_;      // read-ahead of readLine
  size_t scanned_ = 0;   // bytes of buf_ known to hold no line feed
};

Result<Child> spawn(const std::vector<std::string>& argv, const SpawnOptions& opt = {});

struct RunResult {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Runs argv to its end with input on standard input, collecting at most maxOutput bytes of
// each output. A child that outlives the timeout is killed and reaped: error of kind timeout.
Result<RunResult> run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                      std::string_view input = {}, size_t maxOutput = 16 << 20, const SpawnOptions& opt = {});

}  // namespace base
