#pragma once
// What the chat readers, the chat actions and the Antigravity adapter add to the
// accessibility source. The source calls them through this interface, given from above
// (cmd/ installs the readers of apps/); StandInChat answers where none are given: it passes
// atoms through, refuses what needs them, and keeps the small rules that only read the
// source's own state and environment.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "capture/atom.h"
#include "capture/browser.h"
#include "capture/driver.h"

namespace capture {

class AXDriver;
struct Dump;

// A window grant's id: <pid>:<window id>:<launch ms>, three numbers without leading zeros,
// none of them 0.
bool windowGrantID(std::string_view id);

class ChatHooks {
 public:
  virtual ~ChatHooks() = default;

  // Readers, called by the scan.
  // The chat reader's atoms for the current tree and the classifier's atoms.
  virtual std::vector<Atom> tarnChat(AXDriver& d, std::vector<Atom> classified) = 0;
  // The atoms with the focused page made readable; without a tree, the reading status.
  virtual std::vector<Atom> browserReading(const Dump* tree, std::vector<Atom> atoms) = 0;
  virtual bool windowAllowed(const AXDriver& d) = 0;
  virtual bool pinnedChat(const AXDriver& d) = 0;
  virtual bool pinnedBrowser(const AXDriver& d) = 0;
  // The atoms of a pinned chat window (scanErr null without error); never fails.
  virtual std::vector<Atom> scopedChat(AXDriver& d, std::vector<Atom> atoms, const base::Error* scanErr) = 0;
  // The reading list of a pinned browser window; never fails.
  virtual std::vector<Atom> pinnedReading(AXDriver& d, std::vector<Atom> atoms, const base::Error* scanErr) = 0;
  virtual bool isolatedSafari(const AXDriver& d) = 0;
  virtual std::vector<Atom> grokLanding(AXDriver& d) = 0;
  virtual wire::FetchResult Fetch(AXDriver& d, const std::string& op, const wire::FetchQuery& query, const std::string& body) = 0;

  // Actions.
  virtual base::Result<void> openGrok(AXDriver& d, const std::string& verb, const std::string& arg,
                                      BrowserOpener& opener) = 0;
  // The current conversation row inside the web area at chatRoot: its node index, -1 when
  // none; the moved error when it lies outside.
  virtual base::Result<int> selectedChatRow(AXDriver& d, int chatRoot) = 0;
  // The editor whose text a press submits, -1 when none; the moved error on any mismatch.
  virtual base::Result<int> submitEditor(AXDriver& d, const Atom& atom, int chatRoot) = 0;
  virtual bool matchesAnswer(const AXDriver& d, const Atom& atom, std::string_view text) = 0;

  // Antigravity.
  virtual base::Result<void> selectGravity(AXDriver& d, const Atom& atom, const std::string& verb,
                                           const std::string& arg) = 0;
  virtual base::Result<void> openGravityCatalogItem(AXDriver& d, const Atom& atom, const Item& item) = 0;
  virtual bool isGravityPaneOpen(const AXDriver& d, const JobAction& job) = 0;
};

inline constexpr std::string_view kLockedText = "Mac 屏幕已锁定，解锁后即可同步";
inline constexpr std::string_view kWindowUnavailableText = "所选窗口暂不可用。请在 Mac 上恢复窗口或重新选择。";
inline constexpr std::string_view kReadingUnavailableText = "暂时无法读取所选窗口。请在 Mac 上检查窗口或重新选择。";
inline constexpr std::string_view kNoBrowserWindowText = "没有聚焦的浏览器窗口";
inline constexpr std::string_view kWindowNotGrantedText = "请先在 Mac 选择并授权此窗口";

class StandInChat : public ChatHooks {
 public:
  // The control versions of the classified atoms (the chat reader's last step).
  std::vector<Atom> tarnChat(AXDriver& d, std::vector<Atom> classified) override;
  std::vector<Atom> browserReading(const Dump* tree, std::vector<Atom> atoms) override;
  // No window is granted.
  bool windowAllowed(const AXDriver& d) override;
  bool pinnedChat(const AXDriver& d) override;
  bool pinnedBrowser(const AXDriver& d) override;
  std::vector<Atom> scopedChat(AXDriver& d, std::vector<Atom> atoms, const base::Error* scanErr) override;
  // Always the reading status: there is no reading list yet.
  std::vector<Atom> pinnedReading(AXDriver& d, std::vector<Atom> atoms, const base::Error* scanErr) override;
  bool isolatedSafari(const AXDriver& d) override;
  // The web chat's own page is not known: no landing atoms.
  std::vector<Atom> grokLanding(AXDriver& d) override;
  // Every kind 404 (the source answers screen itself).
  wire::FetchResult Fetch(AXDriver& d, const std::string& op, const wire::FetchQuery& query, const std::string& body) override;
  base::Result<void> openGrok(AXDriver& d, const std::string& verb, const std::string& arg,
                              BrowserOpener& opener) override;
  // No conversation row is known: -1.
  base::Result<int> selectedChatRow(AXDriver& d, int chatRoot) override;
  // -1 without "consumes"; an atom that consumes an editor is moved.
  base::Result<int> submitEditor(AXDriver& d, const Atom& atom, int chatRoot) override;
  bool matchesAnswer(const AXDriver& d, const Atom& atom, std::string_view text) override;
  base::Result<void> selectGravity(AXDriver& d, const Atom& atom, const std::string& verb,
                                   const std::string& arg) override;
  // Refused: the sidebar is not worked yet.
  base::Result<void> openGravityCatalogItem(AXDriver& d, const Atom& atom, const Item& item) override;
  bool isGravityPaneOpen(const AXDriver& d, const JobAction& job) override;
};

std::shared_ptr<ChatHooks> standInChat();

}  // namespace capture
