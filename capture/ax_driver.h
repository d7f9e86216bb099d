#pragma once
// The accessibility source: one Mac app, read through the probe as a whole tree or as
// patches against the last one, turned into atoms, and acted on with do requests.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "capture/atom.h"
#include "capture/browser.h"
#include "capture/chat_hooks.h"
#include "capture/controls.h"
#include "capture/driver.h"
#include "capture/dump.h"
#include "capture/names.h"
#include "capture/pack.h"

namespace capture {

// Scan policy.
inline constexpr auto kWarmWindow = std::chrono::seconds(9);
inline constexpr size_t kWarmNodesMax = 30;  // a tree this large ends the warm-up
inline constexpr auto kWarmRescanGap = std::chrono::milliseconds(800);
inline constexpr size_t kSmallTreeNodes = 600;
inline constexpr auto kSmallTreeFullAge = std::chrono::seconds(10);
inline constexpr auto kLargeTreeFullAge = std::chrono::seconds(45);
inline constexpr size_t kRefreshNodesMax = 2500;
// Logging of probe calls.
inline constexpr auto kSlowProbeCall = std::chrono::milliseconds(300);
inline constexpr auto kTraceProbeCall = std::chrono::milliseconds(50);
inline constexpr size_t kTraceAnswerBytes = 64;
// Actions.
inline constexpr size_t kShortItemChars = 30;

inline constexpr std::string_view kNotRunningText = "它没在运行：打开";
inline constexpr std::string_view kOffscreenText = "它不在当前桌面上：调到前台";
inline constexpr std::string_view kPictureOnlyText = "仅共享窗口画面";
inline constexpr std::string_view kPictureOnlyStatusText = "只读窗口 · 未共享控件";
inline constexpr std::string_view kWindowPreviewText = "已授权窗口画面";

// State that the chat readers keep per source; they define its kinds.
struct SourceState {
  virtual ~SourceState() = default;
};

struct AXOptions {
  base::Clock* clock = nullptr;         // the system clock when null
  std::shared_ptr<ChatHooks> chat;      // the stand-in when null
  BrowserOpener* opener = nullptr;      // the platform's opener when null
  // Environment lookup, read at every call; the process environment when empty.
  std::function<std::string(std::string_view)> env;
  // The path of the window executable for the window picture; none: it cannot be found.
  std::function<std::string()> window;
};

// One app by its bundle identifier. It keeps no lock of its own: the agent runs its scans,
// actions and capability calls under the app's lock.
class AXDriver final : public Driver, public Faster, public Budgeter, public Refresher, public Fetcher,
                       public answerReader, public probeScans, public itemVersions, public packViews {
 public:
  AXDriver(std::string bundle, std::string probe, std::vector<Pack> packs, AXOptions opt = {});
  AXDriver(const AXDriver&) = delete;
  AXDriver& operator=(const AXDriver&) = delete;

  base::Result<void> Act(const Atom& atom, const std::string& verb, const std::string& arg) override;
  std::string App() override;
  base::Result<std::vector<Atom>> Scan() override;
  bool Fast() override { return true; }
  void Budget(int64_t n) override { budget = n; }
  void Refresh() override;
  wire::FetchResult Fetch(const std::string& op, const wire::FetchQuery& query, const std::string& body) override;
  bool matchesAnswer(const Atom& atom, std::string_view text) override;
  bool unchangedSincePush() override { return sameFrame && pushed; }
  void setPushed(bool p) override { pushed = p; }
  int64_t deferredWork() override { return Deferred; }
  void forceFullScan() override { force = true; }
  bool smallTree() override { return dump && dump->Nodes.size() <= kRefreshNodesMax; }
  bool fullScanBefore(const std::string& name, const JobAction& job) override;
  bool setsThroughClipboard() override { return true; }
  bool versionedItem(const Atom& atom, const Item& item) override;
  const Pack* matchedPack() override { return MatchPack(Packs, Bundle, Version); }

  // One probe request and its handling.
  base::Result<std::vector<Atom>> scanNative();
  // The warm-up window still asks for a whole dump (and a large tree ends it).
  bool warmScan(base::SteadyTime now);
  // The action is already in effect in the last atoms: no forced whole scan is needed.
  bool isLightweightAction(const std::string& name, const JobAction& job);

  // Environment of this source (KELVANE_ONLY_BUNDLE, KELVANE_WINDOW_APP, …).
  std::string getenv(std::string_view name) const;
  base::Clock& clock() const { return *clock_; }
  ChatHooks& chat() const { return *chat_; }
  BrowserOpener& opener() const { return *opener_; }
  // claude, codex, grok, grokweb or antigravity.
  bool chatApp() const;

  // The record.
  std::shared_ptr<SourceState> historyRead;
  std::shared_ptr<SourceState> historyCache;
  std::shared_ptr<SourceState> codexThreadCache;
  std::string gravitySelection;
  std::string grokScope;
  std::string grokOpenRev;
  bool sameFrame = false;
  bool pushed = false;
  std::optional<ButtonRegistry> buttons;
  std::string Bundle;
  std::string Probe;
  std::vector<capture::Pack> Packs;
  std::string app;
  const capture::Pack* pack = nullptr;
  std::optional<capture::Dump> dump;
  std::optional<Namer> nm;
  std::string Version;
  std::vector<Atom> atoms;
  base::SteadyTime warmUntil{};
  base::SteadyTime lastFull{};
  bool force = false;
  int64_t budget = 0;
  int64_t Deferred = 0;

 private:
  base::Result<std::vector<Atom>> classify();
  base::Result<void> sendDo(const Atom& atom, const std::string& verb, const std::string& arg);

  base::Clock* clock_;
  std::shared_ptr<ChatHooks> chat_;
  BrowserOpener* opener_;
  std::function<std::string(std::string_view)> env_;
  std::function<std::string()> window_;
};

// A job on the atom asks for a whole probe scan before acting.
bool wantsFullScan(const std::string& app, const std::string& name, const std::string& verb);

// The app name of a bundle: seg of the part after its last dot.
std::string bundleApp(std::string_view bundle);
// The first 30 characters and "…" when the text is longer.
std::string shortItemText(std::string_view text);
// The attribute's value, empty when absent.
std::string_view attrValue(const Attrs& attrs, std::string_view key);
// A text atom that no node backs.
Atom plainTextAtom(std::string name, std::string_view value);
// An atom that node ref backs (-1: none).
Atom nodeAtom(std::string_view name, std::string kind, std::string value, int ref);

}  // namespace capture
