/*
 * Carries out chat jobs on the Mac composer by writing text, reading it back and only then giving
 * up or pressing a button. The prepare functions check the job against the atom it names, write,
 * rescan until the text and a ready button show together, and return that button unpressed.
 * executeSendNow also presses: it steers or stops the running answer, sends, and waits for the new
 * message to appear. Rescans bring new atoms, so controls are looked up again after them. Waits
 * end at a fixed window or the job's deadline, whichever comes first.
 */
#include "apps/chat_actions.h"

#include <algorithm>

#include "agent/push.h"
#include "apps/chat_echo.h"
#include "apps/chat_vocab.h"
#include "base/format.h"
#include "base/utf8.h"
#include "capture/ax_driver.h"

namespace apps {
namespace {

using agent::atomMap;
using capture::Atom;
using std::chrono::milliseconds;

constexpr size_t kDraftChars = 1999;
constexpr size_t kDraftCharsLong = 16000;
constexpr size_t kAnswerChars = 1999;
// Upper bounds for the waits below. deadlineWithin shortens them to the job's own deadline, and
// echoWait does the same for kEchoWindow.
constexpr auto kReplyWindow = std::chrono::seconds(6);
constexpr auto kAnswerWindow = std::chrono::seconds(3);
constexpr auto kSteerWindow = std::chrono::seconds(4);
constexpr auto kRevealWindow = milliseconds(1500);
constexpr auto kStopWindow = milliseconds(3500);
constexpr auto kResendWindow = milliseconds(3500);
constexpr auto kEchoWindow = milliseconds(4000);
constexpr auto kAnswerPause = milliseconds(70);
// Times after the press at which echoWait asks for a whole scan, three per wait at most. They must
// rise, because echoWait walks them in order.
constexpr std::array<milliseconds, 3> kEchoForceAt = {milliseconds(180), milliseconds(650), milliseconds(1500)};
// An Act error whose text ends with exactly this is the one failure that writeDraftGuarded
// retries.
constexpr std::string_view kRebindSuffix = "：composer-rebind";

std::string_view actAttr(const Atom& a, std::string_view key) { return capture::attrValue(a.Attrs, key); }
bool actHas(const Atom& a, std::string_view key) { return !actAttr(a, key).empty(); }

// The pointer goes into m, so it dies when m is destroyed or its contents are replaced. Null means
// there is no atom of that name.
const Atom* actNamed(const atomMap& m, std::string_view name) {
  auto it = m.find(std::string(name));
  return it == m.end() ? nullptr : &it->second;
}

// The pause of pass i: first doubled per pass up to cap.
milliseconds actBackoff(int pass, milliseconds first, milliseconds cap) {
  milliseconds d = first;
  // Doubling stops once d reaches cap, so a high pass number cannot overflow. From 15 ms with a
  // cap of 60 ms, passes 0 to 3 give 15, 30, 60, 60.
  for (int k = 0; k < pass && d < cap; ++k) d *= 2;
  return std::min(d, cap);
}

base::SysTime nowOf(const agent::jobRun& r) { return r.ex.clock().now(); }

// The earlier of the job's deadline and now + window.
base::SysTime deadlineWithin(const agent::jobRun& r, std::chrono::nanoseconds window) {
  base::SysTime d = nowOf(r) + std::chrono::duration_cast<base::SysTime::duration>(window);
  // A default Deadline means the job has none. Taken as a real time it would be the earlier one
  // and end the wait at once.
  if (r.job.Deadline != base::SysTime{}) d = std::min(d, r.job.Deadline);
  return d;
}

bool passed(const agent::jobRun& r, base::SysTime deadline) { return nowOf(r) > deadline; }

void sleepUntilAtMost(agent::jobRun& r, milliseconds d) { r.ex.sleep(d); }

std::string withoutTrailingNewlines(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// A draft that lost all the trailing newlines still counts as showing the text: for "hi\n\n" the
// value "hi" matches, but "hi\n" does not.
bool actShows(const Atom& draft, const std::string& text) {
  return draft.Value == text || draft.Value == withoutTrailingNewlines(text);
}

// One rescan, a whole one when forced; its changes go into effects when given.
struct rescanOut {
  atomMap atoms;
  std::optional<base::Error> err;
};
rescanOut rescan(agent::jobRun& r, bool force, agent::diff* effects = nullptr) {
  if (force && r.probe) r.probe->forceFullScan();
  agent::syncOut s = r.ex.host.sync(*r.src);
  // Callers must look at err before the atoms: the empty map returned here would otherwise read as
  // controls that are gone. effects stays as it was.
  if (s.err) return {{}, s.err};
  if (effects) *effects = agent::merge(*effects, s.changes);
  return {std::move(s.atoms), std::nullopt};
}

bool readyButton(const Atom* b, const std::string& context) {
  // A null button is simply not ready, so callers can pass a lookup straight in.
  return b && b->Kind == "press" && actAttr(*b, "consumes") == chat::kDraft && actAttr(*b, "context") == context &&
         actHas(*b, "rev") && !actHas(*b, "disabled") && !actHas(*b, "pendingButton");
}

prepared actRefusal(std::string detail) {
  prepared p;
  p.detail = std::move(detail);
  return p;
}

// The bookkeeping after a press of the executor's own: the app's action time and a scan burst.
void afterPress(agent::jobRun& r) {
  base::SteadyTime done = r.clockNow();
  r.ex.book.acted(r.app, done);
  r.ex.host.acted(r.app, done);
  r.ex.host.notifyBurst(r.app);
}

}  // namespace

// The blank test looks at the trimmed text but the count takes the whole of it: 1999 letters and a
// final newline make 2000 and are refused at the short limit. A null draft, or a maxChars other
// than exactly "16000", gets the short limit.
std::string validateDraftText(const Atom* draft, std::string_view text) {
  size_t limit = draft && actAttr(*draft, "maxChars") == "16000" ? kDraftCharsLong : kDraftChars;
  if (base::utf8::trimSpace(text).empty() || text.find('\0') != std::string_view::npos ||
      base::utf8::count(text) > limit)
    return base::format("请输入 1 到 %d 字，未发送", static_cast<int>(limit));
  return {};
}

std::string composerFailure(const base::Error& e) {
  std::string t = e.text();
  auto any = [&](std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return t.find(w) != std::string::npos; });
  };
  // The order of these tests decides. An error that names both the clipboard and a lost focus is
  // reported as a focus failure, because that group comes first.
  if (any({"最前", "聚焦", "焦点"})) return "Mac 未能聚焦原输入框，未发送。请在 Mac 上打开目标窗口";
  if (any({"所选窗口"})) return "单窗口模式无法在此输入框键入，未发送";
  if (any({"剪贴板"})) return "Mac 剪贴板已变化，未发送，请检查草稿";
  if (any({"辅助功能"})) return "Mac 缺少辅助功能权限，未发送";
  if (any({"moved", "变化", "切换"})) return "会话或输入框已变化，未发送，请核对当前会话";
  return "Mac 未确认输入，未发送，请检查原会话的草稿";
}

// Compares a snapshot from before the stop press with a later one. The stop must have belonged to
// the draft's conversation, must be gone while that draft is still there, and the thread list,
// where it can tell, must show the same row selected. Ambiguity counts as not stopped.
bool stopObserved(const atomMap& before, const atomMap& after) {
  const Atom* stop = actNamed(before, chat::kStop);
  const Atom* draft = actNamed(before, chat::kDraft);
  if (!stop || stop->Kind != "press" || actHas(*stop, "disabled") || !draft || !actHas(*stop, "context") ||
      actAttr(*stop, "context") != actAttr(*draft, "context"))
    return false;
  if (actNamed(after, chat::kStop)) return false;
  const Atom* fresh = actNamed(after, chat::kDraft);
  // The missing stop alone proves little, since a switch to another conversation can remove it
  // too. The draft has to carry the same context.
  if (!fresh || fresh->Kind != "fill" || actAttr(*fresh, "context") != actAttr(*draft, "context") ||
      actHas(*fresh, "stopUnresolved"))
    return false;
  const Atom* threads = actNamed(before, chat::kThreads);
  // Rows are compared only for a list with page selection. Otherwise the matching draft context is
  // taken as enough.
  if (!threads || actAttr(*threads, "selection") != chat::kSelectionPage) return true;
  const capture::Item* on = nullptr;
  for (const capture::Item& it : threads->Items) {
    if (capture::attrValue(it.Attrs, "on") != "1") continue;
    if (on) return false;
    on = &it;
  }
  if (!on) return true;
  const Atom* now = actNamed(after, chat::kThreads);
  std::string_view uid = capture::attrValue(on->Attrs, "uid");
  if (!now || now->Kind != "list" || uid.empty()) return false;
  const capture::Item* found = nullptr;
  int same = 0;
  for (const capture::Item& it : now->Items)
    if (capture::attrValue(it.Attrs, "uid") == uid) {
      ++same;
      found = &it;
    }
  // The uid must occur exactly once, as a duplicate could pair the old row with the wrong new one.
  // The test on same comes first because found is null when the row is gone.
  if (same != 1 || found->Text != on->Text || found->Group != on->Group ||
      capture::attrValue(found->Attrs, "on") != "1")
    return false;
  if (actAttr(*now, "selection") != chat::kSelectionPage) return false;
  for (const capture::Item& it : now->Items)
    if (&it != found && capture::attrValue(it.Attrs, "on") == "1") return false;
  return true;
}

base::Result<int> submitEditor(const capture::AXDriver& d, const Atom& atom, int chatRoot) {
  // A control such as a stop submits no editor. The -1 is a success value, which a caller must not
  // use as a node index.
  if (!atom.Attrs.contains("consumes")) return -1;
  auto moved = [] { return base::fail(base::movedError()); };
  if (!actHas(atom, "context") || !actHas(atom, "rev") || actAttr(atom, "pendingButton") == "1") return moved();
  if (!d.dump || chatRoot < 0 || static_cast<size_t>(chatRoot) >= d.dump->Nodes.size()) return moved();
  std::string_view consumes = actAttr(atom, "consumes");
  std::string_view editor;
  if (consumes == chat::kDraft) editor = chat::kDraft;
  else if (consumes == chat::kSubmitAnswer && actHas(atom, "questionID")) editor = chat::kQuestionText;
  else return moved();
  const Atom* one = nullptr;
  // The loop goes on after a match to prove that it is the one. A second editor with the same
  // context, and for answers the same questionID, gives the moved error instead of a guess.
  for (const Atom& a : d.atoms) {
    if (a.Name != editor || actAttr(a, "context") != actAttr(atom, "context")) continue;
    if (editor == chat::kQuestionText && actAttr(a, "questionID") != actAttr(atom, "questionID")) continue;
    if (one) return moved();
    one = &a;
    if (a.Kind != "fill" || a.ref < 0 || static_cast<size_t>(a.ref) >= d.dump->Nodes.size()) return moved();
    // Climbs to the nearest web area, which has to be the chatRoot node itself. An editor inside
    // another web area is refused, and so is a chatRoot that names the window.
    const capture::Node* n = &d.dump->Nodes[static_cast<size_t>(a.ref)];
    while (n && n->Role != "AXWebArea") n = n->parent;
    if (!n || n->i != chatRoot) return moved();
    if (editor == chat::kDraft && actHas(a, "disabled")) return moved();
  }
  if (!one) return moved();
  // The one draft holds nothing to send: that, not a moved control, is what the user is told.
  if (editor == chat::kDraft && base::utf8::trimSpace(one->Value).empty())
    return base::fail(base::Error(validateDraftText(one, one->Value), base::ErrorKind::refused));
  return one->ref;
}

std::string writeDraftGuarded(agent::jobRun& r, const Atom& draft, const std::string& text, base::SysTime deadline) {
  // Exact equality, stricter than actShows: a draft that lost its trailing newlines is written
  // again.
  if (draft.Value == text) return {};
  base::Result<void> w = r.src->Act(draft, "set", text);
  if (!w && r.probe && w.error().text().ends_with(kRebindSuffix)) {
    rescanOut s = rescan(r, true);
    const Atom* fresh = s.err ? nullptr : actNamed(s.atoms, chat::kDraft);
    // The retry goes ahead only if the new composer matches the old one in value, context,
    // binding, rev and uid. A different value or rev would mean an edit in between, which the
    // write would destroy.
    bool accepted = fresh && fresh->Kind == "fill" && !actHas(*fresh, "disabled") && actAttr(*fresh, "submit") == "1" &&
                    fresh->Value == draft.Value && actAttr(*fresh, "context") == actAttr(draft, "context") &&
                    actAttr(*fresh, "binding") == actAttr(draft, "binding") && actAttr(*fresh, "rev") == actAttr(draft, "rev") &&
                    actAttr(*fresh, "uid") == actAttr(draft, "uid") && actHas(*fresh, "rev") && actHas(*fresh, "context");
    if (!accepted || passed(r, deadline)) return "会话或草稿已变化，未发送";
    // One retry only: a second rebind error falls through to composerFailure.
    w = r.src->Act(*fresh, "set", text);
  }
  if (!w) return composerFailure(w.error());
  return {};
}

prepared prepareReply(agent::jobRun& r, const Atom& atom) {
  const wire::Job& job = r.job;
  // The job's Rev must equal the draft's rev and its Item the draft's context, so an edit or a
  // switch since the phone looked fails here, before anything is written.
  if (atom.Name != chat::kDraft || atom.Kind != "fill" || actAttr(atom, "submit") != "1" || actHas(atom, "disabled") ||
      !actHas(atom, "context") || job.Rev.empty() || job.Rev != actAttr(atom, "rev") || job.Item != actAttr(atom, "context") ||
      job.Expect != "~draft")
    return actRefusal("会话已变化或不可输入，未发送");
  if (std::string m = validateDraftText(&atom, job.Arg); !m.empty()) return actRefusal(m);
  base::SysTime deadline = deadlineWithin(r, kReplyWindow);
  if (passed(r, deadline)) return actRefusal("操作已过期，未发送");
  if (std::string m = writeDraftGuarded(r, atom, job.Arg, deadline); !m.empty()) return actRefusal(m);
  const std::string context(actAttr(atom, "context"));
  for (int pass = 0;; ++pass) {
    if (passed(r, deadline)) return actRefusal("未能核对草稿和发送键，未发送");
    // Pass 0 is an ordinary rescan, pass 1 asks for a whole one, and later passes are ordinary
    // again.
    rescanOut s = rescan(r, pass == 1);
    if (s.err) return actRefusal("输入回读失败，未发送");
    const Atom* draft = actNamed(s.atoms, chat::kDraft);
    if (!draft || draft->Kind != "fill" || actAttr(*draft, "context") != context ||
        actAttr(*draft, "binding") != actAttr(atom, "binding") || !actHas(*draft, "rev") || actHas(*draft, "disabled"))
      return actRefusal("会话或输入框已变化，未发送");
    if (actShows(*draft, job.Arg)) {
      const Atom* send = actNamed(s.atoms, chat::kSend);
      if (readyButton(send, context) && !passed(r, deadline)) {
        prepared p;
        p.button = *send;
        p.atoms = std::move(s.atoms);
        return p;
      }
    } else if (draft->Value != atom.Value || actAttr(*draft, "rev") != job.Rev) {
      // The draft shows neither the new text nor its old state. While value and rev are still the
      // old ones, the write may just not be visible yet and the loop waits; a change in either is
      // taken for an edit made elsewhere.
      return actRefusal("草稿已在另一端变化，未发送");
    }
    sleepUntilAtMost(r, actBackoff(pass, milliseconds(15), milliseconds(60)));
  }
}

prepared prepareQueueSubmit(agent::jobRun& r, const Atom& atom) {
  // Here atom is the queue button, so the draft comes from r.before and the job's Rev is matched
  // against the button's rev, not the draft's.
  const atomMap& before = r.before;
  const Atom* draft = actNamed(before, chat::kDraft);
  if (atom.Name != chat::kSendQueue || atom.Kind != "press" || actHas(atom, "disabled") || !draft ||
      draft->Kind != "fill" || actHas(*draft, "disabled") || !actHas(atom, "context") ||
      actAttr(atom, "context") != actAttr(*draft, "context") || r.job.Rev.empty() || r.job.Rev != actAttr(atom, "rev"))
    return actRefusal("会话已变化或不可输入，未发送");
  const std::string text = r.job.Arg;
  if (std::string m = validateDraftText(draft, text); !m.empty()) return actRefusal(m);
  base::SysTime deadline = deadlineWithin(r, kReplyWindow);
  if (passed(r, deadline)) return actRefusal("操作已过期，未发送");
  const Atom oldDraft = *draft;
  if (std::string m = writeDraftGuarded(r, oldDraft, text, deadline); !m.empty()) return actRefusal(m);
  const std::string context(actAttr(oldDraft, "context"));
  for (int pass = 0; !passed(r, deadline); ++pass) {
    rescanOut s = rescan(r, pass == 1);
    if (s.err) return actRefusal("输入回读失败，未发送");
    const Atom* fresh = actNamed(s.atoms, chat::kDraft);
    if (!fresh || fresh->Kind != "fill" || actAttr(*fresh, "context") != context || actHas(*fresh, "disabled"))
      return actRefusal("会话或输入框已变化，未发送");
    if (actShows(*fresh, text)) {
      const Atom* button = actNamed(s.atoms, chat::kSendQueue);
      // When the fresh atoms hold no queue button, the plain send button stands in, under the same
      // readyButton test.
      if (!button) button = actNamed(s.atoms, chat::kSend);
      if (readyButton(button, context) && !passed(r, deadline)) {
        prepared p;
        p.button = *button;
        p.atoms = std::move(s.atoms);
        return p;
      }
    }
    sleepUntilAtMost(r, actBackoff(pass, milliseconds(15), milliseconds(60)));
  }
  return actRefusal("未能核对草稿和排队发送键，未发送");
}

prepared prepareAnswer(agent::jobRun& r, const Atom& atom) {
  // matchesAnswer takes an AXDriver, so a job on another kind of driver is refused. Its call with
  // an empty answer below requires an unanswered field before anything is written.
  const auto* ax = dynamic_cast<const capture::AXDriver*>(r.src);
  const std::string selection(actAttr(atom, "selection"));
  if (!ax || atom.Name != chat::kQuestionText || atom.Kind != "fill" || !actHas(atom, "context") ||
      !actHas(atom, "questionID") || actAttr(atom, "submit") != chat::kSubmitAnswer || actHas(atom, "disabled") ||
      r.job.Item != actAttr(atom, "questionID") || r.job.Rev.empty() || r.job.Rev != actAttr(atom, "rev") ||
      r.job.Expect != "~question" || !ax->chat().matchesAnswer(*ax, atom, ""))
    return actRefusal("题目或回答已变化，未提交");
  // Trimmed before it is counted and written, so the limit applies to what is entered.
  // prepareReply, in contrast, writes the outer whitespace too.
  const std::string answer(base::utf8::trimSpace(r.job.Arg));
  if (answer.empty() || answer.find('\0') != std::string::npos || base::utf8::count(answer) > kAnswerChars)
    return actRefusal("回答需为 1 到 1999 字");
  base::SysTime deadline = deadlineWithin(r, kAnswerWindow);
  if (passed(r, deadline)) return actRefusal("请求已过期，未提交");
  if (!r.src->Act(atom, "set", answer)) return actRefusal("未能核对回答，请查看 Mac，未点击提交");
  const std::string context(actAttr(atom, "context")), question(actAttr(atom, "questionID"));
  for (;;) {
    if (passed(r, deadline)) return actRefusal("未能核对提交按钮，请查看 Mac 上的回答");
    rescanOut s = rescan(r, true);
    const Atom* field = s.err ? nullptr : actNamed(s.atoms, chat::kQuestionText);
    const Atom* send = s.err ? nullptr : actNamed(s.atoms, chat::kQuestionSend);
    auto same = [&](const Atom* a) {
      return a && actAttr(*a, "context") == context && actAttr(*a, "questionID") == question && actHas(*a, "rev");
    };
    // A failed rescan ends here as well, because both pointers are then null.
    if (!same(field) || !same(send) || send->Kind != "press" || actAttr(*field, "selection") != selection)
      return actRefusal("问题已变更，请查看 Mac，未点击提交");
    bool holds = ax->chat().matchesAnswer(*ax, *field, answer);
    if (!holds) {
      if (!ax->chat().matchesAnswer(*ax, *field, "") || actAttr(*field, "rev") != r.job.Rev)
        return actRefusal("回答在另一端发生变化，未提交");
    } else if (actAttr(*send, "answerReady") == "1" && !passed(r, deadline)) {
      Atom target = *send;
      // The button is cut down to the attributes by which submitEditor finds the question's text
      // field. The same reduced atom goes into p.atoms, copied there before it is moved into
      // p.button.
      target.Attrs = {{"consumes", std::string(chat::kSubmitAnswer)},
                      {"context", context},
                      {"questionID", question},
                      {"rev", std::string(actAttr(*send, "rev"))}};
      prepared p;
      p.atoms = std::move(s.atoms);
      p.atoms[std::string(chat::kQuestionSend)] = target;
      p.button = std::move(target);
      return p;
    }
    sleepUntilAtMost(r, kAnswerPause);
  }
}

namespace {

// One send-now job as it runs: the latest atoms, the merged effect and the kept draft.
struct sendNow {
  agent::jobRun& r;
  std::string text, context;
  // Starts as r.before. A successful again() replaces it and so ends the life of pointers taken
  // from it.
  atomMap latest;
  agent::diff effects;

  std::optional<base::Error> again(bool force) {
    // On failure latest keeps its old atoms and the error is returned, so a true again() in a
    // condition means that the rescan failed.
    rescanOut s = rescan(r, force, &effects);
    if (s.err) return s.err;
    latest = std::move(s.atoms);
    return std::nullopt;
  }
  wire::JobResult end(const std::string& outcome, const std::string& detail) {
    return r.finish(outcome, detail, effects);
  }
  // Writes the text back into the job's composer when the agent took it out.
  void keepDraft() {
    const Atom* d = actNamed(latest, chat::kDraft);
    // The text must not land in another conversation, so a changed context ends this without a
    // write, as does a composer that already shows the text.
    if (!d || d->Kind != "fill" || actAttr(*d, "context") != context || actHas(*d, "disabled") || actShows(*d, text)) return;
    (void)r.src->Act(*d, "set", text);
    (void)again(true);
  }
  wire::JobResult kept(const std::string& outcome, const std::string& detail) {
    keepDraft();
    return end(outcome, detail);
  }
  bool draftOk() const {
    const Atom* d = actNamed(latest, chat::kDraft);
    return d && d->Kind == "fill" && actAttr(*d, "context") == context && !actHas(*d, "disabled");
  }

  // pressed is the snapshot from before the press, against which tarnEcho looks for the new
  // message. The click has already happened, so a timeout or failed rescan is reported as unknown,
  // not refused.
  wire::JobResult echoWait(const atomMap& pressed) {
    base::SteadyTime t0 = r.clockNow();
    std::chrono::nanoseconds limit = kEchoWindow;
    if (r.job.Deadline != base::SysTime{})
      limit = std::min<std::chrono::nanoseconds>(limit, r.job.Deadline - nowOf(r));
    size_t forces = 0;
    for (int pass = 0;; ++pass) {
      if (r.clockNow() - t0 >= limit)
        return end("unknown", "已点击立即发送，尚未在对话中核实消息，请先查看输出，避免重复发送");
      r.ex.sleep(actBackoff(pass, milliseconds(25), milliseconds(100)));
      auto since = r.clockNow() - t0;
      bool force = false;
      // Thresholds already behind are skipped together, so a slow scan leads to one forced scan,
      // not several. If scans took no time, the pauses 25, 50, 100, 100 would end at 25, 75, 175
      // and 275 ms, and the 180 ms force would come at 275.
      if (forces < kEchoForceAt.size() && since > kEchoForceAt[forces]) {
        force = true;
        while (forces < kEchoForceAt.size() && since > kEchoForceAt[forces]) ++forces;
      }
      if (auto e = again(force)) return end("unknown", "已执行，但回读失败：" + e->text());
      if (tarnEcho(pressed, latest)) return end("confirmed", "已在会话中回读到新消息");
    }
  }

  wire::JobResult steer(const Atom& button) {
    Atom target = button;
    if (r.job.Verb == "submit") {
      const Atom* d = actNamed(latest, chat::kDraft);
      // d cannot be null, as executeSendNow has checked the draft in these same atoms.
      if (d->Value != text) {
        base::SysTime deadline = deadlineWithin(r, kSteerWindow);
        if (std::string m = writeDraftGuarded(r, *d, text, deadline); !m.empty()) return end("refused", m);
        for (int pass = 0;; ++pass) {
          if (passed(r, deadline)) return end("refused", "未能核对草稿和立即发送键，未发送");
          if (again(pass == 1)) return end("refused", "输入回读失败，未发送");
          if (!draftOk()) return end("refused", "会话或输入框已变化，未发送");
          const Atom* b = actNamed(latest, chat::kSendNow);
          // Text and a button that still steers must show in the same scan. The press then uses
          // this fresh atom, not the one the job came with.
          if (actShows(*actNamed(latest, chat::kDraft), text) && b && actAttr(*b, "interruptPolicy") == chat::kNativeSteer &&
              !actHas(*b, "disabled")) {
            target = *b;
            break;
          }
          r.ex.sleep(actBackoff(pass, milliseconds(15), milliseconds(60)));
        }
      }
    }
    atomMap pressed = latest;
    if (auto p = r.ex.runDriverAct(*r.src, target, "press", ""); !p) return end("failed", p.error().text());
    afterPress(r);
    return echoWait(pressed);
  }

  // Works in stages: empty the composer if its text hides the stop, press the stop and wait for
  // idle, then write the text back and send. A stage with nothing to do is passed over. Once the
  // text is out, exits go through kept() unless the composer changed or the send press itself
  // failed.
  wire::JobResult stopThenSend() {
    // Reveal the stop button: a queue-mode send hides it while the composer holds text.
    const Atom* send = actNamed(latest, chat::kSend);
    const Atom* d = actNamed(latest, chat::kDraft);
    if (!actNamed(latest, chat::kStop) && send && actAttr(*send, "mode") == chat::kModeQueue &&
        !base::utf8::trimSpace(d->Value).empty()) {
      if (auto w = r.src->Act(*d, "set", ""); !w) return kept("refused", composerFailure(w.error()));
      // The text is out of the composer now, whatever a failed rescan would leave in `latest`:
      // keeping the draft writes it back.
      latest[std::string(chat::kDraft)].Value.clear();
      base::SysTime until = deadlineWithin(r, kRevealWindow);
      // Running out of time here is no error: if no stop has shown by then, the code goes on to
      // the send stage.
      for (int pass = 0; !passed(r, until); ++pass) {
        if (again(pass >= 1)) return kept("unknown", "未能核对停止键状态，已保留草稿，未发送");
        const Atom* fd = actNamed(latest, chat::kDraft);
        if (!fd || actAttr(*fd, "context") != context) return end("refused", "会话已变化，未发送");
        const Atom* fs = actNamed(latest, chat::kSend);
        if (actNamed(latest, chat::kStop) || !fs || actAttr(*fs, "mode") != chat::kModeQueue) break;
        r.ex.sleep(actBackoff(pass, milliseconds(20), milliseconds(80)));
      }
    }
    if (const Atom* stop = actNamed(latest, chat::kStop)) {
      const Atom* sd = actNamed(latest, chat::kDraft);
      if (stop->Kind != "press" || actHas(*stop, "disabled") || !sd || !actHas(*stop, "context") ||
          actAttr(*stop, "context") != actAttr(*sd, "context"))
        return kept("refused", "无法核对停止键所属的会话，已保留草稿，未发送");
      atomMap beforeStop = latest;
      if (auto p = r.ex.runDriverAct(*r.src, *stop, "press", ""); !p)
        return kept("failed", "停止当前生成失败，已保留草稿：" + p.error().text());
      base::SysTime until = deadlineWithin(r, kStopWindow);
      bool idle = false;
      for (int pass = 0; !passed(r, until); ++pass) {
        r.ex.sleep(actBackoff(pass, milliseconds(25), milliseconds(100)));
        // A failed rescan counts as not idle yet, and the loop tries again until the window
        // closes.
        if (!again(pass >= 1) && stopObserved(beforeStop, latest)) {
          idle = true;
          break;
        }
      }
      if (!idle) return kept("unknown", "已请求停止但尚未进入空闲状态，已保留草稿，未发送");
    }
    if (!draftOk()) return end("refused", "会话或输入框已变化，未发送");
    base::SysTime until = deadlineWithin(r, kResendWindow);
    if (const Atom* pd = actNamed(latest, chat::kDraft); !actShows(*pd, text))
      if (std::string m = writeDraftGuarded(r, *pd, text, until); !m.empty()) return kept("refused", m);
    for (int pass = 0;; ++pass) {
      if (passed(r, until)) return kept("unknown", "已停止生成，但未能核对草稿和发送键，已保留草稿，未发送");
      if (again(pass >= 1)) return kept("unknown", "输入回读失败，已保留草稿，未发送");
      if (!draftOk()) return end("refused", "会话或输入框已变化，未发送");
      const Atom* b = actNamed(latest, chat::kSend);
      // A ready button in queue mode is waited out, since pressing it would queue the text behind
      // the running answer instead of sending it now.
      if (actShows(*actNamed(latest, chat::kDraft), text) && readyButton(b, context) &&
          actAttr(*b, "mode") != chat::kModeQueue) {
        atomMap pressed = latest;
        Atom target = *b;
        if (auto p = r.ex.runDriverAct(*r.src, target, "press", ""); !p) return end("failed", p.error().text());
        afterPress(r);
        return echoWait(pressed);
      }
      r.ex.sleep(actBackoff(pass, milliseconds(20), milliseconds(80)));
    }
  }
};

}  // namespace

wire::JobResult executeSendNow(agent::jobRun& r, const Atom& atom) {
  // text stays empty until the checks below have passed. Their refusals must use end(), because
  // kept() would write that empty text over the user's draft.
  sendNow s{r, {}, std::string(actAttr(atom, "context")), r.before, {}};
  const Atom* draft = actNamed(s.latest, chat::kDraft);
  if (atom.Name != chat::kSendNow || atom.Kind != "press" || actHas(atom, "disabled") || !draft ||
      draft->Kind != "fill" || actHas(*draft, "disabled") || s.context.empty() || s.context != actAttr(*draft, "context"))
    return s.end("refused", "会话已变化或不可立即发送，未发送");
  if (r.job.Verb != "press" && r.job.Verb != "submit")
    return s.end("refused", base::format("%s 不支持 %s", atom.Name, r.job.Verb));
  // A press sends the draft as it stands, while a submit replaces it with the job's Arg. The
  // validation below therefore also refuses a press on a blank draft.
  s.text = r.job.Verb == "submit" ? r.job.Arg : draft->Value;
  if (std::string m = validateDraftText(draft, s.text); !m.empty()) return s.end("refused", m);
  if (r.expired()) return s.end("refused", "动作已过期，没有执行");
  if (actAttr(atom, "interruptPolicy") == chat::kNativeSteer) return s.steer(atom);
  return s.stopThenSend();
}

}  // namespace apps
