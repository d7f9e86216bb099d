#pragma once
// The Claude Code source (app "claudecode"): the session logs under the projects folder, one
// JSON line per record, shown as a thread list and the current session's messages. Files are
// read only when they changed, from the last complete line on.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "capture/driver.h"

namespace sources {

using namespace std::chrono_literals;

inline constexpr std::string_view kClaudeRootEnv = "ORVIK_CLAUDE_ROOT";
inline constexpr auto kClaudeListEvery = 300ms;
inline constexpr auto kClaudeRebuildAge = 5s;
inline constexpr size_t kClaudeReadBufferBytes = size_t{1} << 20;
inline constexpr size_t kClaudeLineMaxBytes = size_t{16} << 20;
inline constexpr size_t kClaudeKeptMsgs = 400;
inline constexpr size_t kClaudeShownMsgs = 200;
inline constexpr size_t kClaudeMsgChars = 16000;
inline constexpr size_t kClaudeFirstChars = 80;
inline constexpr size_t kClaudeToolChars = 100;
inline constexpr size_t kClaudeThreadsMax = 30;
inline constexpr auto kClaudeRunning = 20s;
inline constexpr auto kClaudeWaiting = 6h;

struct claudeMsg {
  std::string who, text;
  base::SysTime at{};
};

struct claudeSession {
  std::string path, id, project;
  int64_t size = 0;   // bytes consumed: the end of the last complete line read
  int64_t mtime = 0;  // ns since the epoch, at the last look
  std::string title, first;
  base::SysTime last{};
  std::vector<claudeMsg> msgs;
  bool full = false;
  std::string lastKind;
};

// A text Claude Code writes on its own (command echoes, reminders, notices).
bool systemish(std::string_view text);
// "name：value" of the first describing key of a tool call's input, or the name alone.
std::string toolLine(std::string_view name, std::string_view input);
std::string claudeState(const claudeSession& s, base::SysTime now);

struct claudeOptions {
  std::optional<std::string> root;           // ORVIK_CLAUDE_ROOT, else ~/.claude/projects
  std::function<base::SysTime()> now;        // the wall clock when empty
};

class ClaudeDriver final : public capture::Driver {
 public:
  explicit ClaudeDriver(const std::string& filter, claudeOptions o = {});

  std::string App() override { return "claudecode"; }
  base::Result<std::vector<capture::Atom>> Scan() override;
  base::Result<void> Act(const capture::Atom& atom, const std::string& verb, const std::string& arg) override;

  const std::string Root;
  const std::string Filter;
  const std::function<base::SysTime()> Now;

  // For tests: the table as it stands.
  const std::map<std::string, claudeSession>& sessions() const { return sessions_; }

 private:
  void read(claudeSession& s, int64_t newSize);
  void record(claudeSession& s, std::string_view line, bool keep);
  std::vector<claudeSession*> list();
  std::vector<capture::Atom> build(base::SysTime now);

  std::map<std::string, claudeSession> sessions_;
  std::string cur;
  std::optional<base::SysTime> lastStat;
  std::optional<std::vector<capture::Atom>> atoms;
  bool dirty = false;
  base::SysTime built{};
};

}  // namespace sources
