/*
 * Checks the chat actions at two levels. The text, error, stop and editor rules are called
 * directly with small tables, while the write and press paths mostly run as whole jobs through the
 * real executor and chat steps. For those, fakeChat plays the app: it records the acts, and a hook
 * changes its atoms the way an app would, so a rescan sees the reaction. A fake clock moves with
 * the executor's sleeps, so waits of several seconds cost no real time. The expected act lists
 * matter as much as the outcomes, since they show what reached the app.
 */
#include "apps/chat_actions.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>

#include "apps/chat_steps.h"
#include "apps/chat_testing.h"
#include "apps/exec_testing.h"
#include "base/clock.h"
#include "base/error.h"

namespace apps {
namespace {

using namespace std::chrono_literals;
using agent::atomMap;
using capture::Atom;

Atom atomOf(std::string name, std::string kind, std::string value, capture::Attrs attrs) {
  Atom a;
  a.Name = std::move(name);
  a.Kind = std::move(kind);
  a.Value = std::move(value);
  a.Attrs = std::move(attrs);
  return a;
}

TEST(ChatActions, DraftTextLimitsInCodePoints) {
  // The character takes three bytes in UTF-8, so 1999 of them are 5997 bytes. That they pass shows
  // that the limit counts code points, and one more tips it over.
  std::string cjk1999, cjk2000;
  for (int i = 0; i < 1999; ++i) cjk1999 += "字";
  cjk2000 = cjk1999 + "字";
  Atom plain = atomOf("draft", "fill", "", {});
  Atom wide = atomOf("draft", "fill", "", {{"maxChars", "16000"}});
  // One more than the long limit's number, to show that the attribute is compared as text and not
  // parsed: this draft gets the short limit.
  Atom odd = atomOf("draft", "fill", "", {{"maxChars", "16001"}});
  struct {
    const Atom* draft;
    std::string text;
    std::string want;
  } cases[] = {
      {&plain, cjk1999, ""},
      {&plain, cjk2000, "请输入 1 到 1999 字，未发送"},
      {nullptr, cjk2000, "请输入 1 到 1999 字，未发送"},
      {&wide, cjk2000, ""},
      {&wide, std::string(16001, 'a'), "请输入 1 到 16000 字，未发送"},
      {&odd, cjk2000, "请输入 1 到 1999 字，未发送"},
      {&plain, " \n\t ", "请输入 1 到 1999 字，未发送"},
      {&plain, std::string("a\0b", 3), "请输入 1 到 1999 字，未发送"},
      {&plain, "hi\n\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(validateDraftText(c.draft, c.text), c.want) << c.text.size();
}

// The third row names both the clipboard and the focus and expects the focus sentence; the fourth
// drops the focus word and gets the clipboard one. Together they fix the order of the tests in
// composerFailure, so a reordering there fails here. The last row matches no group and gets the
// general sentence.
TEST(ChatActions, ComposerFailureFirstMatchWins) {
  struct {
    std::string err, want;
  } cases[] = {
      {"窗口不在最前", "Mac 未能聚焦原输入框，未发送。请在 Mac 上打开目标窗口"},
      {"所选窗口不接受键入", "单窗口模式无法在此输入框键入，未发送"},
      {"剪贴板被改了，焦点丢失", "Mac 未能聚焦原输入框，未发送。请在 Mac 上打开目标窗口"},
      {"剪贴板被改了", "Mac 剪贴板已变化，未发送，请检查草稿"},
      {"没有辅助功能权限", "Mac 缺少辅助功能权限，未发送"},
      {"moved：gone", "会话或输入框已变化，未发送，请核对当前会话"},
      {"timeout", "Mac 未确认输入，未发送，请检查原会话的草稿"},
  };
  for (const auto& c : cases) EXPECT_EQ(composerFailure(base::Error(c.err)), c.want) << c.err;
}

atomMap mapOf(std::vector<Atom> atoms) {
  atomMap m;
  // Keyed by atom name, so of two atoms with the same name the later one stays.
  for (auto& a : atoms) m[a.Name] = std::move(a);
  return m;
}

Atom threadsOf(std::vector<std::pair<std::string, std::string>> rows) {  // uid, on
  // The page selection is what makes stopObserved compare rows at all; without it the draft's
  // context would decide. In a row, "1" means selected and an empty on means not.
  Atom t = atomOf("threads", "list", "", {{"selection", "page"}});
  for (auto& [uid, on] : rows) {
    capture::Item it;
    it.Text = "thread " + uid;
    it.Attrs = {{"uid", uid}, {"on", on}};
    t.Items.push_back(std::move(it));
  }
  return t;
}

// The first five rows have no thread list, so the stop and the draft alone decide them. The last
// three keep the draft's context equal and vary the selected row, which shows that the list can
// overrule a matching context. With two rows selected before, the result is false even though row
// 1 is still selected afterwards.
TEST(ChatActions, StopObserved) {
  Atom stop = atomOf("stop", "press", "Stop", {{"context", "c"}});
  Atom draft = atomOf("draft", "fill", "", {{"context", "c"}});
  Atom otherDraft = atomOf("draft", "fill", "", {{"context", "d"}});
  Atom unresolved = atomOf("draft", "fill", "", {{"context", "c"}, {"stopUnresolved", "1"}});
  Atom disabledStop = atomOf("stop", "press", "Stop", {{"context", "c"}, {"disabled", "1"}});
  struct {
    const char* name;
    atomMap before, after;
    bool want;
  } cases[] = {
      {"stop gone, same conversation", mapOf({stop, draft}), mapOf({draft}), true},
      {"stop still there", mapOf({stop, draft}), mapOf({stop, draft}), false},
      {"the draft moved to another conversation", mapOf({stop, draft}), mapOf({otherDraft}), false},
      {"the fresh draft has an unresolved stop", mapOf({stop, draft}), mapOf({unresolved}), false},
      {"a disabled stop before", mapOf({disabledStop, draft}), mapOf({draft}), false},
      {"the same row stays selected", mapOf({stop, draft, threadsOf({{"1", "1"}, {"2", ""}})}),
       mapOf({draft, threadsOf({{"1", "1"}, {"2", ""}})}), true},
      {"another row selected after", mapOf({stop, draft, threadsOf({{"1", "1"}, {"2", ""}})}),
       mapOf({draft, threadsOf({{"1", ""}, {"2", "1"}})}), false},
      {"two rows selected before", mapOf({stop, draft, threadsOf({{"1", "1"}, {"2", "1"}})}),
       mapOf({draft, threadsOf({{"1", "1"}, {"2", ""}})}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(stopObserved(c.before, c.after), c.want) << c.name;
}

// A source whose atoms the test sets and whose acts it records; a hook scripts the reaction.
class fakeChat final : public capture::Driver {
 public:
  base::Result<void> Act(const Atom& a, const std::string& verb, const std::string& arg) override {
    // An empty argument leaves no trailing space: emptying the composer is recorded as "set
    // draft", writing hi as "set draft hi".
    acts.push_back(verb + " " + a.Name + (arg.empty() ? "" : " " + arg));
    // Without a hook the act succeeds and changes nothing, like an app that accepts a write and
    // does not show it.
    if (onAct) return onAct(a, verb, arg);
    return {};
  }
  std::string App() override { return "codex"; }
  base::Result<std::vector<Atom>> Scan() override {
    // Counted before scanFails is asked, so the hook sees 1 for the first scan.
    ++scans;
    if (scanFails && scanFails(scans)) return base::fail("探针没有回答");
    std::vector<Atom> out;
    for (auto& [n, a] : atoms) out.push_back(a);
    return out;
  }
  std::map<std::string, Atom> atoms;
  std::vector<std::string> acts;
  std::function<base::Result<void>(const Atom&, const std::string&, const std::string&)> onAct;
  int scans = 0;                        // the executor's own rescan is the first
  std::function<bool(int)> scanFails;  // which scans fail
};

// The job through the executor with the real chat steps, on a fake clock that its sleeps
// advance; took: the clock's time the job took.
wire::JobResult runChatJob(capture::Driver& src, wire::Job j, std::chrono::nanoseconds deadline,
                           std::chrono::nanoseconds* took = nullptr) {
  testing::FakeExecHost host(src);
  base::FakeClock clock;
  agent::executorOptions opt;
  opt.clock = &clock;
  // A sleep moves the fake clock and returns at once. Without this the wait loops would not reach
  // their deadlines, since nothing else here advances the clock.
  opt.sleep = [&clock](std::chrono::nanoseconds d) { clock.advance(d); };
  opt.chat = chatSteps();
  agent::Executor ex(host, opt);
  j.ID = "j";
  // The deadline is given relative to the fake clock's present, so a test states it as a plain
  // duration.
  j.Deadline = clock.now() + std::chrono::duration_cast<base::SysTime::duration>(deadline);
  base::SteadyTime t0 = clock.steady();
  wire::JobResult r = ex.Do(j);
  if (took) *took = clock.steady() - t0;
  return r;
}

struct execCase {
  const char* name;
  std::vector<Atom> atoms;
  std::string addr, verb, arg, rev, item, expect;
  std::chrono::seconds deadline;
  std::string outcome, detail;
  // The complete list in order, so an extra act fails the row just as a missing one does.
  std::vector<std::string> acts;
};

TEST(ChatActions, ExecutorSteps) {
  Atom draft = atomOf("draft", "fill", "", {{"context", "c"}, {"binding", "b"}, {"rev", "r1"}, {"submit", "1"}});
  Atom send = atomOf("send", "press", "Send", {{"context", "c"}, {"rev", "r2"}, {"consumes", "draft"}});
  Atom stop = atomOf("stop", "press", "Stop", {{"context", "c"}, {"rev", "r3"}});
  Atom stopOff = atomOf("stop", "press", "Stop", {{"context", "c"}, {"rev", "r3"}, {"disabled", "1"}});
  Atom stopElsewhere = atomOf("stop", "press", "Stop", {{"context", "d"}, {"rev", "r3"}});
  Atom sendNow = atomOf("sendNow", "press", "立即发送",
                        {{"context", "c"}, {"rev", "r4"}, {"interruptPolicy", "stop_then_send"}});
  Atom question = atomOf("questionText", "fill", "", {{"context", "c"}, {"questionID", "q"}, {"rev", "r5"}});
  // These rows run without a hook, so the atoms stay as listed. In the first, the draft keeps its
  // old value and rev, which prepareReply takes for a write not yet visible, and it waits until
  // the 1 s deadline cuts its 6 s window. In the last, the stop stays on screen after its press,
  // so the wait for idle runs out and the text is written into the empty draft to keep it.
  const execCase cases[] = {
      {"a 1 s deadline cuts the reply's wait", {draft, send}, "codex/draft", "submit", "hi", "r1", "c", "~draft", 1s,
       "refused", "未能核对草稿和发送键，未发送", {"set draft hi"}},
      {"a disabled stop", {draft, stopOff}, "codex/stop", "press", "", "r3", "", "", 10s, "refused",
       "无法核对停止键所属的会话，未执行", {}},
      {"a stop of another conversation", {draft, stopElsewhere}, "codex/stop", "press", "", "r3", "", "", 10s,
       "refused", "无法核对停止键所属的会话，未执行", {}},
      {"send now with a stop of another conversation keeps the draft", {draft, sendNow, stopElsewhere},
       "codex/sendNow", "submit", "hi", "r4", "", "", 10s, "refused", "无法核对停止键所属的会话，已保留草稿，未发送",
       {"set draft hi"}},
      {"an answer by another verb", {draft, question}, "codex/questionText", "set", "x", "r5", "", "", 10s,
       "refused", "回答需要绑定当前问题", {}},
      {"a stop the app never takes, cut by a 1 s deadline", {draft, stop, sendNow}, "codex/sendNow", "submit", "hi",
       "r4", "", "", 1s, "unknown", "已请求停止但尚未进入空闲状态，已保留草稿，未发送", {"press stop", "set draft hi"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeChat src;
    for (const Atom& a : c.atoms) src.atoms[a.Name] = a;
    wire::Job j;
    j.Addr = c.addr;
    j.Verb = c.verb;
    j.Arg = c.arg;
    j.Rev = c.rev;
    j.Item = c.item;
    j.Expect = c.expect;
    std::chrono::nanoseconds took{};
    wire::JobResult r = runChatJob(src, j, c.deadline, &took);
    EXPECT_EQ(r.Outcome, c.outcome);
    EXPECT_EQ(r.Detail, c.detail);
    EXPECT_EQ(src.acts, c.acts);
    // A deadline is tested between pauses, so a job may run over by the last one. The longest
    // pause in these loops is 100 ms, which the 200 ms of slack covers.
    EXPECT_LE(took, c.deadline + 200ms);
  }
}

// The failure rows of the send paths, each scripted on the fake source: the literal detail,
// and what reached the app (nothing is pressed where the row says nothing was sent).
TEST(ChatActions, SendPathFailureRows) {
  auto draftIn = [](const std::string& ctx, const std::string& v) {
    return atomOf("draft", "fill", v, {{"context", ctx}, {"binding", "b"}, {"rev", "r1"}, {"submit", "1"}});
  };
  // The queue flag decides which way stopThenSend goes: a send button in queue mode over a filled
  // draft makes it empty the composer first, while one without a mode can be pressed as soon as
  // the text shows.
  auto sendIn = [](bool queue) {
    capture::Attrs a{{"context", "c"}, {"rev", "r2"}, {"consumes", "draft"}};
    if (queue) a["mode"] = std::string(chat::kModeQueue);
    return atomOf("send", "press", "Send", a);
  };
  auto sendNowBy = [](const std::string& policy) {
    return atomOf("sendNow", "press", "立即发送", {{"context", "c"}, {"rev", "r4"}, {"interruptPolicy", policy}});
  };
  Atom queueButton = atomOf("sendQueue", "press", "排队发送",
                            {{"context", "c"}, {"rev", "r6"}, {"consumes", "draft"}, {"mode", "queue"}});
  using reaction = std::function<void(fakeChat&, const Atom&, const std::string&, const std::string&)>;
  // The composer shows what is written into it.
  reaction shows = [&](fakeChat& f, const Atom& a, const std::string& verb, const std::string& arg) {
    // The written text becomes the new value while context and rev stay the same, so the next
    // rescan reads it back from the same conversation.
    if (a.Name == "draft" && verb == "set") f.atoms["draft"] = draftIn("c", arg);
  };
  // The act is still recorded and reported as a success, but the atoms do not change, so the
  // action's own window has to end the wait.
  reaction ignores = [](fakeChat&, const Atom&, const std::string&, const std::string&) {};
  struct row {
    const char* name;
    std::vector<Atom> atoms;
    std::string addr, verb, arg, rev;
    reaction react;
    // Scan 1 is the executor's own, so failing scan 2 hits the action's first rescan. With a plain
    // send button that is the read-back after the write, and scan 3 is the first look for the echo
    // after the press. Failing from 2 on gives "set draft hi" twice: the atoms still show the
    // empty draft, so the text is written again to keep it. Failing from 3 on gives unknown, as
    // the send was already pressed.
    std::function<bool(int)> scanFails;
    std::string outcome, detail;
    std::vector<std::string> acts;
  } rows[] = {
      // send now
      {"the conversation switches while the stop button is revealed: the text stays out of the other one",
       {draftIn("c", "hi"), sendIn(true), sendNowBy("stop_then_send")}, "codex/sendNow", "submit", "hi", "r4",
       [&](fakeChat& f, const Atom& a, const std::string& verb, const std::string&) {
         // The write that empties the composer also switches the conversation from c to d. The
         // expected list ends with that one write: putting "hi" back now would place it in d.
         if (a.Name == "draft" && verb == "set") f.atoms["draft"] = draftIn("d", "");
       },
       nullptr, "refused", "会话已变化，未发送", {"set draft"}},
      {"a draft of another conversation at the start", {draftIn("d", "hi"), sendNowBy("stop_then_send")},
       "codex/sendNow", "press", "", "r4", ignores, nullptr, "refused", "会话已变化或不可立即发送，未发送", {}},
      {"a rescan fails while the stop button is revealed: the text is written back",
       {draftIn("c", "hi"), sendIn(true), sendNowBy("stop_then_send")}, "codex/sendNow", "submit", "hi", "r4", shows,
       [](int n) { return n == 2; }, "unknown", "未能核对停止键状态，已保留草稿，未发送", {"set draft", "set draft hi"}},
      {"a rescan fails while the send button is awaited", {draftIn("c", ""), sendIn(false), sendNowBy("stop_then_send")},
       "codex/sendNow", "submit", "hi", "r4", shows, [](int n) { return n >= 2; }, "unknown",
       "输入回读失败，已保留草稿，未发送", {"set draft hi", "set draft hi"}},
      {"a rescan fails after the send", {draftIn("c", ""), sendIn(false), sendNowBy("stop_then_send")}, "codex/sendNow",
       "submit", "hi", "r4", shows, [](int n) { return n >= 3; }, "unknown", "已执行，但回读失败：探针没有回答",
       {"set draft hi", "press send"}},
      {"a rescan fails on the steer path", {draftIn("c", ""), sendNowBy("native_steer")}, "codex/sendNow", "submit", "hi",
       "r4", shows, [](int n) { return n == 2; }, "refused", "输入回读失败，未发送", {"set draft hi"}},
      {"the steer button is never ready with the text", {draftIn("c", ""), sendNowBy("native_steer")}, "codex/sendNow",
       "submit", "hi", "r4", ignores, nullptr, "refused", "未能核对草稿和立即发送键，未发送", {"set draft hi"}},
      // queue
      {"the queue button is never ready with the text", {draftIn("c", ""), queueButton}, "codex/sendQueue", "submit",
       "more", "r6", ignores, nullptr, "refused", "未能核对草稿和排队发送键，未发送", {"set draft more"}},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.name);
    fakeChat src;
    for (const Atom& a : c.atoms) src.atoms[a.Name] = a;
    // Acts succeed in these rows, so a failure comes from a failed scan or from what the atoms
    // show afterwards.
    src.onAct = [&](const Atom& a, const std::string& verb, const std::string& arg) -> base::Result<void> {
      c.react(src, a, verb, arg);
      return {};
    };
    src.scanFails = c.scanFails;
    wire::Job j;
    j.Addr = c.addr;
    j.Verb = c.verb;
    j.Arg = c.arg;
    j.Rev = c.rev;
    // Longer than the waits of a send path added up, 1.5 + 3.5 + 3.5 + 4 = 12.5 s, so the windows
    // in the code end them and not the job's deadline.
    wire::JobResult r = runChatJob(src, j, 20s);
    EXPECT_EQ(r.Outcome, c.outcome);
    EXPECT_EQ(r.Detail, c.detail);
    EXPECT_EQ(src.acts, c.acts);
  }

  // A verb other than press or submit, handed to send now itself.
  fakeChat src;
  src.atoms["draft"] = draftIn("c", "hi");
  src.atoms["sendNow"] = sendNowBy("stop_then_send");
  testing::FakeExecHost host(src);
  agent::Executor ex(host, agent::executorOptions{});
  wire::Job j;
  j.Addr = "codex/sendNow";
  j.Verb = "open";
  // The run is filled in by hand to reach executeSendNow without the executor's own handling of
  // the verb. before must hold both the draft and the button, or the call would be refused earlier
  // with another sentence.
  agent::jobRun run(ex, j);
  run.src = &src;
  run.app = "codex";
  run.name = "sendNow";
  for (auto& [n, a] : src.atoms) run.before[n] = a;
  wire::JobResult r = executeSendNow(run, run.before["sendNow"]);
  EXPECT_EQ(r.Outcome, "refused");
  EXPECT_EQ(r.Detail, "sendNow 不支持 open");
  EXPECT_TRUE(src.acts.empty());
}

// Send now on a queue-mode composer that holds text: the stop control shows only once the
// composer is empty, so the text is taken out, the stop pressed, the text written back and sent.
TEST(ChatActions, SendNowRevealsTheStopUnderAQueuedDraft) {
  // In the first case the reveal, the stop and the resend all work, yet the outcome is unknown,
  // because no message appears in the atoms and the echo wait runs out. In the second the send
  // button stays in queue mode, so it is not pressed. The text is written back once, by the send
  // stage; keeping the draft afterwards finds it already there and adds no second write.
  struct revealCase {
    const char* name;
    bool stopShows;  // the stop control appears once the composer is empty
    std::string outcome, detail;
    std::vector<std::string> acts;
  } cases[] = {
      {"the stop shows and the text goes out", true, "unknown",
       "已点击立即发送，尚未在对话中核实消息，请先查看输出，避免重复发送",
       {"set draft", "press stop", "set draft hi", "press send"}},
      {"the stop never shows: the text is kept, nothing sent", false, "unknown",
       "已停止生成，但未能核对草稿和发送键，已保留草稿，未发送", {"set draft", "set draft hi"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto draftWith = [](const std::string& v) {
      return atomOf("draft", "fill", v, {{"context", "c"}, {"binding", "b"}, {"rev", "r1"}, {"submit", "1"}});
    };
    auto sendIn = [](bool queue) {
      capture::Attrs a{{"context", "c"}, {"rev", "r2"}, {"consumes", "draft"}};
      if (queue) a["mode"] = std::string(chat::kModeQueue);
      return atomOf("send", "press", "Send", a);
    };
    fakeChat src;
    src.atoms["draft"] = draftWith("hi");
    src.atoms["send"] = sendIn(true);
    src.atoms["sendNow"] = atomOf("sendNow", "press", "立即发送",
                                  {{"context", "c"}, {"rev", "r4"}, {"interruptPolicy", "stop_then_send"}});
    src.onAct = [&](const Atom& a, const std::string& verb, const std::string& arg) -> base::Result<void> {
      if (a.Name == "draft" && verb == "set") {
        src.atoms["draft"] = draftWith(arg);
        // The stop appears as a reaction to the emptied composer, in the same context as the
        // draft, since stopThenSend refuses a stop of another context.
        if (arg.empty() && c.stopShows) src.atoms["stop"] = atomOf("stop", "press", "Stop", {{"context", "c"}, {"rev", "r3"}});
      } else if (a.Name == "stop") {
        // Taking the stop away while the draft stays is what stopObserved accepts as idle. The
        // send button leaves queue mode at the same time; otherwise the resend would wait for it
        // until its window closed.
        src.atoms.erase("stop");
        src.atoms["send"] = sendIn(false);
      } else if (a.Name == "send") {
        // The sent text leaves the composer, but no message atom is added, so the send stays
        // unconfirmed.
        src.atoms["draft"] = draftWith("");
      }
      return {};
    };
    wire::Job j;
    j.Addr = "codex/sendNow";
    j.Verb = "submit";
    j.Arg = "hi";
    j.Rev = "r4";
    wire::JobResult r = runChatJob(src, j, std::chrono::seconds(20));
    EXPECT_EQ(r.Outcome, c.outcome);
    EXPECT_EQ(r.Detail, c.detail);
    EXPECT_EQ(src.acts, c.acts);
  }
}

// The editor a press submits, on recorded windows.
TEST(ChatActions, SubmitEditor) {
  struct {
    const char* window;
    const char* atom;
    bool webRoot;  // the press names the web area as its root, else the window
    int want;      // -3: refused as an empty draft; -2: the moved error; -1: no editor; 0: the draft's node
  } cases[] = {
      {"codex-sending", "send", true, 0},
      {"codex-sending", "send", false, -2},
      {"codex-ready", "send", true, -3},        // a blank draft is never submitted, and the refusal says why
      {"codex-locked", "send", true, -2},       // nor a greyed-out one
      {"codex-generating", "send", true, -2},   // a pending button submits nothing
      {"codex-generating", "stop", true, -1},   // a stop consumes no editor
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.window) + " " + c.atom);
    testing::ChatWindow w("com.openai.codex");
    std::vector<Atom> atoms = w.scanOutline(testing::fixtureOutline(c.window));
    const Atom* pressed = nullptr;
    const Atom* draft = nullptr;
    for (const Atom& a : atoms) {
      if (a.Name == c.atom) pressed = &a;
      if (a.Name == "draft") draft = &a;
    }
    // Both atoms must be in the recorded window, since pressed is dereferenced below and draft
    // gives the expected index.
    ASSERT_TRUE(pressed && draft);
    int root = -1;
    // Takes the first node of the wanted role. For the window root the press is right and only the
    // root is wrong: submitEditor climbs from the draft to its web area and finds a different
    // node.
    for (const auto& n : w.d->dump->Nodes)
      if (n.Role == (c.webRoot ? "AXWebArea" : "AXWindow")) {
        root = n.i;
        break;
      }
    auto got = submitEditor(*w.d, *pressed, root);
    if (c.want == -3) {
      ASSERT_FALSE(got);
      // An empty draft and a moved control are both errors, so the kind is checked as well: the
      // user should read that there is nothing to send, not that the window changed.
      EXPECT_TRUE(base::isRefused(got.error()));
      EXPECT_EQ(got.error().text(), "请输入 1 到 1999 字，未发送");
    } else if (c.want == -2) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::isMoved(got.error()));
    } else {
      ASSERT_TRUE(got) << got.error().text();
      // The draft's node index is known only after the scan, so the table uses 0 as a mark for it
      // and the real index is taken from the scanned atom.
      EXPECT_EQ(*got, c.want == 0 ? draft->ref : -1);
    }
  }
}

}  // namespace
}  // namespace apps
