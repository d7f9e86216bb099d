// Conversation and page switching: the identity of the row to open before the act, and after
// it the rereads that wait until the app shows the target.
#include <algorithm>

#include "apps/chat_selection.h"
#include "apps/chat_steps.h"
#include "apps/chat_vocab.h"
#include "apps/gravity_panes.h"
#include "apps/gravity_sidebar.h"
#include "capture/ax_driver.h"

namespace apps {
namespace {

using agent::jobRun;
using capture::Atom;
using capture::attrValue;
using capture::Item;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// The pauses between rereads run 30, 60, 120, 120 ms and so on. kBackoffDoublings bounds the shift
// however many passes a wait makes, and kBackoffMax then caps the result: pass 3 gives 240 ms, cut
// to 120.
constexpr auto kBackoffFirst = milliseconds(30);
constexpr auto kBackoffMax = milliseconds(120);
constexpr int kBackoffDoublings = 4;
constexpr auto kGrokComposerWait = milliseconds(3000);
constexpr auto kGrokComposerPause = milliseconds(120);
constexpr auto kGrokPageWait = milliseconds(3000);
constexpr auto kGrokPagePause = milliseconds(150);
constexpr auto kFolderWait = milliseconds(2500);
constexpr auto kThreadWait = milliseconds(4000);

constexpr std::string_view kAmbiguousRowText = "无法区分同名会话，请在 Mac 上核对";
constexpr std::string_view kAlreadyOpenText = "当前已在此会话";

std::string_view switchAttr(const Atom& a, std::string_view key) { return attrValue(a.Attrs, key); }

bool pageSelectionApp(const std::string& app) {
  return app == "codex" || app == "claude" || app == "grok" || app == "grokweb";
}

nanoseconds switchBackoff(int pass) {
  nanoseconds d = kBackoffFirst * (1 << std::min(pass, kBackoffDoublings));
  return std::min<nanoseconds>(d, kBackoffMax);
}

// The end of a wait of at most limit from now, never past the job's deadline.
base::SteadyTime waitEnd(jobRun& r, nanoseconds limit) {
  base::SteadyTime end = r.clockNow() + limit;
  if (r.job.Deadline != base::SysTime{}) {
    // The deadline is wall-clock time while the loops run on the steady clock, so the time left is
    // carried over. With 1 s left, a 4 s limit ends after 1 s. A deadline already past gives an
    // end before now, and the loops make no pass.
    base::SteadyTime due = r.clockNow() + (r.job.Deadline - r.ex.clock().now());
    end = std::min(end, due);
  }
  return end;
}

std::vector<Atom> atomList(const agent::atomMap& m) {
  std::vector<Atom> out;
  out.reserve(m.size());
  for (const auto& [name, a] : m) out.push_back(a);
  return out;
}

const Atom* switchFind(const agent::atomMap& m, std::string_view name) {
  auto it = m.find(std::string(name));
  return it == m.end() ? nullptr : &it->second;
}

// Confirms once the reread atoms hold no front atom and the draft is an enabled fill atom with
// both context and rev set. Running out of time ends as unknown, since the request was made but
// its effect was not seen.
std::optional<wire::JobResult> grokComposer(jobRun& r) {
  base::SteadyTime end = waitEnd(r, kGrokComposerWait);
  while (r.clockNow() < end) {
    if (!r.readBack()) {
      const Atom* draft = switchFind(r.now, chat::kDraft);
      if (!switchFind(r.now, "front") && draft && draft->Kind == "fill" && switchAttr(*draft, "disabled").empty() &&
          !switchAttr(*draft, "context").empty() && !switchAttr(*draft, "rev").empty())
        return r.finish("confirmed", "Grok 会话输入框已就绪", r.raw);
    }
    // The pause is cut to the time left, so the last sleep does not run past the end.
    r.ex.sleep(std::min<nanoseconds>(kGrokComposerPause, end - r.clockNow()));
  }
  return r.finish("unknown", "已请求唤起 Grok，尚未找到可写的会话输入框", r.raw);
}

// Without an AXDriver, or when isolatedSafari() says no, this answers unknown at once instead of
// waiting.
std::optional<wire::JobResult> grokPage(jobRun& r, capture::AXDriver* ax) {
  if (ax && ax->chat().isolatedSafari(*ax)) {
    base::SteadyTime end = waitEnd(r, kGrokPageWait);
    while (r.clockNow() < end) {
      if (!r.readBack() && !ax->grokScope.empty() && !switchFind(r.now, "openGrok"))
        return r.finish("confirmed", "已核对 Safari 当前页面为 Grok", r.raw);
      r.ex.sleep(std::min<nanoseconds>(kGrokPagePause, end - r.clockNow()));
    }
  }
  return r.finish("unknown", "已请求打开 Grok，尚未核对到页面", r.raw);
}

// Compares the atoms from before the act with each reread. The same routine serves a collapsed
// folder and a load-more row; the item's more attribute selects the wording.
std::optional<wire::JobResult> gravityFolder(jobRun& r, capture::AXDriver* ax) {
  const Item& item = *r.opened;
  bool more = attrValue(item.Attrs, "more") == "1";
  base::SteadyTime end = waitEnd(r, kFolderWait);
  std::vector<Atom> before = atomList(r.before);
  for (int pass = 0; r.clockNow() < end; ++pass) {
    // The first reread runs as it is; later ones set force first.
    if (pass > 0 && ax) ax->force = true;
    if (!r.readBack() && gravitySidebarActionDone(before, atomList(r.now), item))
      return r.finish("confirmed", more ? "已加载更多会话" : "已展开项目会话", r.raw);
    r.ex.sleep(std::min<nanoseconds>(switchBackoff(pass), end - r.clockNow()));
  }
  return r.finish("unknown", more ? "已请求加载更多，请查看最新列表" : "已点击项目文件夹，暂无新会话显示", r.raw);
}

// Waits until pageOpened() accepts the reread atoms for the chosen row's text, group and
// attributes.
std::optional<wire::JobResult> openedThread(jobRun& r, capture::AXDriver* ax) {
  const Item& item = *r.opened;
  if (ax && r.app == "antigravity" && switchAttr(r.atom, "source") == "gravityPanes") {
    std::string uid(attrValue(item.Attrs, "uid"));
    followGravitySidebar(*ax, uid);
    // The followed target lives in the driver, beyond this job, so the cleanup is handed to
    // chatEnd before the wait starts.
    r.chatEnd = [ax] { clearGravitySidebar(*ax); };
  }
  base::SteadyTime end = waitEnd(r, kThreadWait);
  for (int pass = 0; r.clockNow() < end; ++pass) {
    if (pass > 0 && ax) ax->force = true;
    if (!r.readBack() && pageOpened(r.before, r.now, item.Text, item.Group, item.Attrs))
      return r.finish("confirmed", "已核对当前会话", r.raw);
    r.ex.sleep(std::min<nanoseconds>(switchBackoff(pass), end - r.clockNow()));
  }
  return r.finish("unknown", "未能核对会话切换，请查看当前标题再输入", r.raw);
}

std::optional<wire::JobResult> paneSwitch(jobRun& r, capture::AXDriver* ax) {
  if (ax) {
    // Copied before the sync, so the draft is compared with the choice as it stood beforehand.
    // There is one sync and no wait loop here.
    std::string selection = ax->gravitySelection;
    GravityProjection projection(*ax);
    agent::syncOut s = r.ex.host.sync(projection);
    r.raw = s.changes;
    r.now = std::move(s.atoms);
    const Atom* draft = switchFind(r.now, chat::kDraft);
    if (!s.err && !selection.empty() && draft && switchAttr(*draft, "context") == selection)
      return r.finish("confirmed", "已打开会话", r.raw);
  }
  return r.finish("unknown", "会话已变化，请重新选择", r.raw);
}

}  // namespace

// Runs before the act. An empty return means either that the check does not apply or that the row
// is accepted; in the second case r.opened is set, and switchChecks() goes by it afterwards.
std::optional<wire::JobResult> threadIdentity(jobRun& r) {
  const Atom& atom = r.atom;
  if (r.job.Verb != "open" || r.name != chat::kThreads) return std::nullopt;
  auto k = capture::parseItemIndex(r.arg, atom.Items.size());
  bool applies = (switchAttr(atom, "selection") == chat::kSelectionPage && pageSelectionApp(r.app)) ||
                 (r.app == "antigravity" && (switchAttr(atom, "source") == "gravitySidebar" ||
                                             (k && attrValue(atom.Items[*k].Attrs, "sidebar") == "1")));
  if (!applies) return std::nullopt;
  // The index is tested here before the uid lookup uses it. A uid found on two rows counts as no
  // identity.
  bool ok = !switchAttr(atom, "rev").empty() && k && atom.Kind == "list";
  if (ok) {
    std::string_view uid = attrValue(atom.Items[*k].Attrs, "uid");
    ok = !uid.empty() && std::count_if(atom.Items.begin(), atom.Items.end(),
                                       [&](const Item& it) { return attrValue(it.Attrs, "uid") == uid; }) == 1;
  }
  if (!ok) return r.finish("refused", std::string(kAmbiguousRowText));
  // Tested after the identity, so a selected row without a unique uid is refused rather than
  // reported as already open.
  if (attrValue(atom.Items[*k].Attrs, "on") == "1") return r.finish("confirmed", std::string(kAlreadyOpenText));
  r.opened = atom.Items[*k];
  return std::nullopt;
}

std::optional<wire::JobResult> grokSwitchChecks(jobRun& r) {
  auto* ax = dynamic_cast<capture::AXDriver*>(r.src);
  if (r.app == "grok" && r.name == "front" && r.atom.ref < 0) return grokComposer(r);
  if (r.app == "grokweb" && r.name == "openGrok" && r.atom.ref < 0) return grokPage(r, ax);
  return std::nullopt;
}

std::optional<wire::JobResult> switchChecks(jobRun& r) {
  auto* ax = dynamic_cast<capture::AXDriver*>(r.src);
  if (r.opened) {
    // Folder and load-more rows get their own check in antigravity; for the other apps these
    // attributes are ignored and the row is treated as a conversation.
    bool folder = attrValue(r.opened->Attrs, "collapsed") == "1" || attrValue(r.opened->Attrs, "more") == "1";
    if (r.app == "antigravity" && folder) return gravityFolder(r, ax);
    return openedThread(r, ax);
  }
  // Reached when threadIdentity() recorded no row, as for a pane row that lacks the sidebar mark.
  if (r.app == "antigravity" && switchAttr(r.atom, "source") == "gravityPanes") return paneSwitch(r, ax);
  return std::nullopt;
}

}  // namespace apps
