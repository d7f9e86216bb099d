#pragma once
// The terminal source (app "term"): the panes of a terminal backend, the current pane's screen
// and the history that scrolled away as atoms, and typing, keys, new sessions and resizing
// from the phone. The tmux backend runs one tmux process per operation.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "capture/driver.h"

namespace sources {

using namespace std::chrono_literals;

inline constexpr auto kListEvery = 1s;
inline constexpr auto kGapPending = 65ms;
inline constexpr auto kGapFlood = 250ms;
inline constexpr auto kGapActed = 15ms;
inline constexpr auto kGapQuiet = 300ms;
inline constexpr auto kGapDefault = 50ms;
inline constexpr auto kFloodFor = 1s;
inline constexpr auto kActedFor = 1500ms;
inline constexpr auto kQuietAfter = 3s;
inline constexpr auto kRunningFor = 10s;
inline constexpr int kHistFirstLines = 200;
inline constexpr int kHistMinLines = 24;
inline constexpr size_t kHistMaxLines = 600;
inline constexpr size_t kHistKeepLines = 200;
inline constexpr size_t kAnchorLines = 3;
inline constexpr size_t kWhyChars = 40;
inline constexpr size_t kPasteOverBytes = 512;
inline constexpr size_t kAcceptedMax = 4;
inline constexpr size_t kTicketChars = 32;
inline constexpr int kColsMin = 10, kColsMax = 500, kRowsMin = 3, kRowsMax = 300;
inline constexpr int kNewColsDefault = 80, kNewRowsDefault = 24;

inline constexpr auto kTmuxLimit = 5s;
inline constexpr size_t kTmuxOutMaxBytes = 8 << 20;
inline constexpr size_t kTmuxErrChars = 120;
inline constexpr size_t kCaptureLineQuoteChars = 60;
inline constexpr auto kEchoFirstPause = 150ms;
inline constexpr auto kEchoPause = 25ms;
inline constexpr auto kEchoWait = 300ms;

inline constexpr auto kLeaseFor = 35s;
inline constexpr size_t kLeasesMax = 32;
inline constexpr auto kSettleRun = 250ms;
inline constexpr auto kSettleQuiet = 65ms;
inline constexpr auto kDecorationFor = 500ms;
inline constexpr size_t kFeedHistMax = 6000;
inline constexpr size_t kFeedHistKeep = 5500;
inline constexpr int kOlderLines = 200;
inline constexpr int kHistPageLines = 100;

inline constexpr std::string_view kNoTmuxText = "没有 tmux 服务";
inline constexpr std::string_view kFloodText = "⋯ 刷屏太快，中间 %d 行没有传 ⋯";
inline constexpr std::string_view kFloodSomeText = "⋯ 刷屏太快，中间有些行没有传 ⋯";
inline constexpr std::string_view kSessionPrefix = "orvik-";

// One pane of a backend.
struct termPane {
  std::string instance;  // tmux: "<server pid>/<pane pid>"
  bool attached = false;
  std::string ID, Session, WinName, Cmd, Title, Path;
  int Win = 0, Idx = 0;
  bool Active = false, WinActive = false, Dead = false;
  int W = 0, H = 0;
  base::SysTime Activity{};
};

// One capture: visible rows and the scrollback lines right above them, as SGR-coded lines.
struct termCap {
  std::vector<std::string> Lines, Above;
  int CX = 0, CY = 0;
  bool Show = false;
  int HSize = 0;
  bool Alt = false;
  int W = 0, H = 0;
};

// The operations of a terminal backend; panes are named by their ID.
class termBackend {
 public:
  virtual ~termBackend() = default;
  virtual base::Result<termCap> Capture(const std::string& pane, int history) = 0;
  virtual base::Result<void> Keys(const std::string& pane, const std::vector<std::string>& keys) = 0;
  // Every pane; no running server is an empty list.
  virtual base::Result<std::vector<termPane>> List() = 0;
  virtual base::Result<std::string> New(const std::string& name, int cols, int rows) = 0;
  virtual base::Result<void> Resize(const std::string& pane, int cols, int rows) = 0;
  // A carriage return in text is the Enter key.
  virtual base::Result<void> Type(const std::string& pane, const std::string& text) = 0;
};

// ---- SGR-coded lines ----

// The flags of a style whose space shows something: underline, inverse, strike-through, overline.
inline constexpr uint16_t kSgrBlankFlags = 0x1a8;

// Sets or clears the flags an SGR code names (1-9, 21-29, 53, 55); false for any other code.
inline bool sgrFlagCode(int code, uint16_t& f) {
  auto set = [&](uint16_t bits) { f = static_cast<uint16_t>(f | bits); };
  auto clear = [&](uint16_t bits) { f = static_cast<uint16_t>(f & ~bits); };
  switch (code) {
    case 1: set(1); return true;
    case 2: set(2); return true;
    case 3: set(4); return true;
    case 4:
    case 21: set(8); return true;
    case 5: set(16); return true;
    case 7: set(32); return true;
    case 8: set(64); return true;
    case 9: set(128); return true;
    case 53: set(256); return true;
    case 22: clear(1 | 2); return true;
    case 23: clear(4); return true;
    case 24: clear(8); return true;
    case 25: clear(16); return true;
    case 27: clear(32); return true;
    case 28: clear(64); return true;
    case 29: clear(128); return true;
    case 55: clear(256); return true;
    default: return false;
  }
}

struct sgr {
  std::string fg, bg, ul;
  uint16_t f = 0;
  void apply(std::string_view params);
  std::string code() const;
  // A space in this style shows nothing.
  bool blank() const;
  bool plain() const { return fg.empty() && bg.empty() && ul.empty() && f == 0; }
  friend bool operator==(const sgr&, const sgr&) = default;
};

struct sgrSeg {
  std::string text;
  sgr st;
};

// A captured line cleaned to an SGR-coded line, and the style at its end.
std::pair<std::string, sgr> normLine(std::string_view line, sgr start);
std::string segLine(std::vector<sgrSeg> runs);
// Each line cleaned, the style carried from one line to the next.
std::vector<std::string> termLines(const std::vector<std::string>& lines);

// ---- typing ----

struct termOp {
  bool paste = false;
  std::string lit;
  std::string key;
  friend bool operator==(const termOp&, const termOp&) = default;
};
std::vector<termOp> termOps(std::string_view text);
// A key name the key verb takes.
bool keyName(std::string_view name);

// ---- tmux ----

// The socket arguments of an ORVIK_TMUX_SOCKET value.
std::vector<std::string> tmuxSocketArgs(const std::string& value);
// A path quoted for the shell tmux runs: single quotes, "#" doubled.
std::string shellQuoteForTmux(std::string_view path);

class tmuxBackend final : public termBackend {
 public:
  // probe: the probe program the access check runs in the server; empty when unknown.
  // folder: where new sessions start.
  tmuxBackend(std::string bin, const std::string& socket, std::string probe, std::string folder);

  base::Result<termCap> Capture(const std::string& pane, int history) override;
  base::Result<void> Keys(const std::string& pane, const std::vector<std::string>& keys) override;
  base::Result<std::vector<termPane>> List() override;
  base::Result<std::string> New(const std::string& name, int cols, int rows) override;
  base::Result<void> Resize(const std::string& pane, int cols, int rows) override;
  base::Result<void> Type(const std::string& pane, const std::string& text) override;

  // One tmux process with the socket arguments, killed after 5 s; its standard output.
  base::Result<std::string> run(std::string_view input, const std::vector<std::string>& args);
  // The pane's identity text; moved when tmux does not answer it.
  base::Result<std::string> identity(const std::string& pane);
  // Success when the Enter after text may be sent.
  base::Result<void> echo(const std::string& pane, const std::string& who, const std::string& text);
  // Empty when a shell in the server can read the start folder, else a warning.
  std::string access(const std::string& pane);

  const std::vector<std::string>& socketArgs() const { return sock; }

 private:
  std::string bin;
  std::vector<std::string> sock;
  std::string tok;
  int n = 0;
  std::string probe;
  std::string folder;
};

// ---- the source ----

struct paneInput {
  std::string context;
  std::string ticket;
  std::vector<std::string> accepted;
};

// The live feed of the watched pane: leases of the phones that look at it, the capture waiting
// to settle, and the history number of the first kept history line.
struct terminalFeed {
  bool enabled = false;
  std::map<std::string, base::SysTime> leases;
  std::map<std::string, bool> rings;
  std::optional<termCap> pending;
  base::SysTime since{}, last{};
  std::string warning;
  int start = 0;
};

// The two captures differ only in a spinner or an elapsed time.
bool decoration(const termCap& published, const termCap& next);
// The FNV-1a checksum of rows as their atom texts carry them.
uint32_t ringSum(const std::vector<std::string>& rows);

struct termOptions {
  base::Clock* clock = nullptr;         // the system clock when null
  std::string probe;                    // the probe the access check runs
  std::unique_ptr<termBackend> backend;  // chosen from the environment when null
  std::string kind = "tmux";            // of an injected backend
};

class TermDriver final : public capture::Driver,
                         public capture::Faster,
                         public capture::ticketedInput,
                         public capture::stateLines,
                         public capture::watcher,
                         public capture::sameAtoms {
 public:
  explicit TermDriver(const std::string& filter, termOptions o = {});

  std::string App() override { return "term"; }
  bool Fast() override { return true; }
  base::Result<std::vector<capture::Atom>> Scan() override;
  base::Result<void> Act(const capture::Atom& atom, const std::string& verb, const std::string& arg) override;
  bool takesTicket(const std::string& verb) override { return verb == "type"; }
  base::Result<void> actInput(const capture::Atom& atom, const std::string& verb, const std::string& arg,
                              const std::string& ticket) override;
  std::string ownState(const std::map<std::string, capture::Atom>& atoms) override;
  std::string unreadableWhy() override { return why; }
  bool isWatch(const std::string& name) override { return feed.enabled && name == "watch"; }
  bool sameAsScanBefore(const std::string& name) override { return sameAll || same.contains(name); }
  void lendNextScan() override { lendNext = true; }
  void scanDone(std::map<std::string, capture::Atom>&& lentAtoms) override;

  // The live feed.
  bool watching(base::SysTime now);
  base::Result<void> watch(const capture::Atom& atom, const std::string& arg);
  bool publish(const termCap& next, base::SysTime now);
  base::Result<void> older();
  // The history pages (the ones of before that hold the same lines moved, not built again) and
  // the row atoms of the screen, whose items are the histCount history lines' then the rows'.
  void rows(std::vector<capture::Atom>& out, capture::Atom& screen, const termCap& c,
            std::vector<capture::Atom>* before);
  void resetFeed();
  const terminalFeed& Feed() const { return feed; }

  // A free session name.
  std::string newName();
  std::string identityOf(const termPane& p) const;
  const paneInput& inputState(const termPane& p);

  const std::string& Filter() const { return filter; }
  const std::string& Project() const { return project; }
  const std::string& Kind() const { return kind; }
  const std::vector<termPane>& Panes() const { return panes; }
  const std::string& Current() const { return cur; }
  const std::vector<std::string>& History() const { return hist; }
  const std::optional<termCap>& Cap() const { return cap; }
  const std::string& Why() const { return why; }
  termBackend& backend() { return *b; }

  // Pane fitting.
  static std::string cliName(const termPane& p);
  bool canFitPane(const termPane* p) const;
  bool fitted(const termPane& p) const;
  base::Result<void> fitPane(const termPane& p, int cols, int rows);
  void pruneFits();

 private:
  bool sameRoot() const;
  void list(base::SysTime now);
  void capture(base::SysTime now);
  void scrolled(const termCap& old, const termCap& now, base::SysTime at);
  std::chrono::nanoseconds gap(base::SysTime now) const;
  void show(const std::string& id);
  std::vector<capture::Atom> build(base::SysTime now, std::vector<capture::Atom>* before);
  void bindPanes(capture::Atom& list) const;
  base::Result<void> checkTarget(const capture::Atom& atom, const std::string& arg);
  base::Result<void> typeOnce(const termPane& p, const std::string& text, const std::string& token);
  const termPane* find(const std::string& id) const;
  std::string freshTicket() const;
  std::string tildePath(const std::string& path) const;
  std::string summary(base::SysTime now) const;
  // outward: for Scan, whose caller sees the atoms.
  base::Result<std::vector<capture::Atom>> scanNow(bool outward = false);
  void checkAccess();

  std::map<std::string, std::string> fittedCLI;
  std::map<std::string, paneInput> inputStates;
  std::string directory, rootID, projectSession;
  std::string project;
  std::string filter;
  base::Clock& clock;
  std::unique_ptr<termBackend> b;
  std::string kind;
  std::string home;
  std::vector<termPane> panes;
  base::SysTime listAt{};
  std::string listSig;
  std::string why;
  std::string cur;
  std::optional<termCap> cap;
  base::SysTime capAt{};
  bool force = false;
  std::vector<std::string> hist;
  base::SysTime changed{}, acted{}, flood{};
  std::map<std::string, int64_t> inputs;
  std::optional<std::vector<capture::Atom>> atoms;
  bool dirty = false;
  // What the last scan returned the same as the scan before: every atom, or these.
  bool sameAll = false, returnedAtoms = false;
  std::set<std::string> same;
  // atoms handed over by the last scan, to be given back: their names in order.
  bool lendNext = false;
  std::optional<std::vector<std::string>> lent;
  // The history's lines as numbered since hist last started again (cleared or replaced), and
  // each built page's first line number and count then.
  uint64_t histGen = 0;
  struct pageKey {
    uint64_t gen = 0;
    int64_t first = 0;
    size_t count = 0;
    bool operator==(const pageKey&) const = default;
  };
  std::map<std::string, pageKey> pageKeys;
  std::vector<std::string> sockArgs;
  terminalFeed feed;
};

// The source of the word term[:<filter>].
std::unique_ptr<TermDriver> NewTermDriver(const std::string& filter, termOptions o = {});

// Pure pieces, for tests.
// The lines that follow the last min(3, old) old lines within new; -1 when not found.
int anchor(const std::vector<std::string>& old, const std::vector<std::string>& now);
// A path with the home folder as "~", long paths shortened to first/…/parent/name.
std::string tildePathOf(const std::string& path, const std::string& home);
// The session name with "." and ":" as tmux stores them.
std::string tmuxSessionName(std::string_view name);
// Width x height of a new pane from the argument, or the capture's size; nullopt when bad.
std::optional<std::pair<int, int>> initialTermSize(const std::string& arg, const termCap* cap);

}  // namespace sources
