/*
 * Builds three in-memory capture drivers that answer Scan with atoms made from their own fields
 * and change those fields in Act. In the chat driver, sending a draft starts a jthread that
 * appends a scripted answer piece by piece, while Scan and Act keep working between the pieces.
 * Each driver has its own mutex, which its Scan and Act hold for the whole call. The answer task
 * holds the chat's mutex as well, except while it waits for the next step. DemoDrivers creates all
 * three and passes their ownership to the caller.
 */
#include "sources/demo.h"

#include <time.h>

#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/format.h"
#include "base/utf8.h"

namespace sources {
namespace {

using sysTime = std::chrono::system_clock::time_point;

constexpr auto kChatSeedAge = std::chrono::minutes(40);
constexpr auto kGroupSeedAge = std::chrono::minutes(38);

// Local hours and minutes, "15:04".
std::string clockText(sysTime t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm lt;
  localtime_r(&secs, &lt);
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", lt.tm_hour, lt.tm_min);
  return buf;
}

struct demoMsg {
  std::string who;
  std::string text;
  sysTime at;
};

struct demoThread {
  std::string title;
  std::string project;
  std::vector<demoMsg> msgs;
};

// The first n code points.
std::string cutChars(std::string_view s, size_t n) {
  size_t i = 0;
  // i moves by whole decoded sequences, so the cut does not land inside a character: for "训练x" and
  // n = 2 it goes to 3, then 6. A text shorter than n comes back whole.
  for (size_t k = 0; k < n && i < s.size(); ++k) i += static_cast<size_t>(base::utf8::decode(s, i).len);
  return std::string(s.substr(0, i));
}

capture::Atom atomOf(std::string name, std::string kind, std::string value, std::string from) {
  capture::Atom a;
  a.Name = std::move(name);
  a.Kind = std::move(kind);
  a.Value = std::move(value);
  a.Attrs["from"] = std::move(from);
  a.ref = -1;
  return a;
}

capture::Item itemOf(std::string text, std::string group) {
  capture::Item it;
  it.Text = std::move(text);
  it.Group = std::move(group);
  it.ref = -1;
  return it;
}

// A whole number 0…n-1 written in decimal, nothing else.
bool indexArg(std::string_view arg, size_t n, size_t& out) {
  if (arg.empty()) return false;
  size_t v = 0;
  auto [p, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), v);
  // p must reach the end, so "1x" fails although from_chars reads the 1. A sign fails because v is
  // unsigned, and an overflow sets ec. With n = 3, "2" passes and "3" does not; out is untouched
  // on failure.
  if (ec != std::errc() || p != arg.data() + arg.size() || v >= n) return false;
  out = v;
  return true;
}

const std::vector<std::string>& modelNames() {
  static const std::vector<std::string> names = {"快速", "均衡", "深度"};
  return names;
}

// mu_ guards everything below it that changes. threads_ gets its entries in the constructor and
// keeps that size, so the index an answer task holds stays valid for the driver's life.
class demoChat final : public capture::Driver {
 public:
  demoChat(std::string_view device, demoOptions opts) : opts_(opts) {
    sysTime t0 = std::chrono::system_clock::now() - kChatSeedAge;
    auto min = [&](int m) { return t0 + std::chrono::minutes(m); };
    threads_.push_back({"训练脚本提速",
                        "模型训练",
                        {{"me", "数据加载太慢，看看瓶颈在哪", t0},
                         {"step", "读取 train.py", min(1)},
                         {"step", "运行 profile", min(2)},
                         {"them", "瓶颈在图片解码：只用了一个线程；开 8 个 worker 后每步从 0.9 秒降到 0.3 秒。", min(3)}}});
    threads_.push_back({"评测报告",
                        "模型训练",
                        {{"me", "把昨晚的评测结果整理成表", min(10)},
                         {"them", "整理好了：准确率 91.2%，比上一版高 1.4 个点。", min(12)}}});
    threads_.push_back({"登录页改版",
                        std::string(device) + " 上的网站",
                        {{"me", "登录按钮在手机上太小", min(20)},
                         {"them", "已把按钮高度改成 48，并提高了对比度。", min(22)}}});
  }

  // The tasks are moved out under the lock but joined after it is released: a task needs mu_ to
  // come back from its wait, so joining with mu_ held would hang.
  ~demoChat() override {
    std::list<task> tasks;
    {
      std::lock_guard lk(mu_);
      tasks.swap(tasks_);
    }
    // All are asked to stop first, then the list's destructor joins them one by one. The members
    // they use still exist then, as this body has not ended.
    for (auto& t : tasks) t.thread.request_stop();
  }

  std::string App() override { return "agent"; }

  base::Result<std::vector<capture::Atom>> Scan() override {
    std::lock_guard lk(mu_);
    std::vector<capture::Atom> out;
    const demoThread& th = threads_[cur_];
    out.push_back(atomOf("status", "text", running_ ? "active" : "idle", "AXStaticText:id"));
    out.push_back(atomOf("thread", "text", th.title, "AXWindow:label"));
    capture::Atom list = atomOf("threads", "list", "", "AXList:label");
    for (size_t i = 0; i < threads_.size(); ++i) {
      capture::Item it = itemOf(threads_[i].title, threads_[i].project);
      // Only the open thread can show as running, since Act refuses to open another while running_
      // is set.
      it.Attrs["state"] = running_ && i == cur_ ? "running" : "idle";
      list.Items.push_back(std::move(it));
    }
    out.push_back(std::move(list));
    capture::Atom msgs = atomOf("messages", "list", "", "AXGroup:near");
    for (const auto& m : th.msgs) {
      capture::Item it = itemOf(m.text, m.who);
      it.Attrs["time"] = clockText(m.at);
      msgs.Items.push_back(std::move(it));
    }
    out.push_back(std::move(msgs));
    capture::Atom model = atomOf("model", "pick", modelNames()[model_], "AXPopUpButton:label");
    for (const auto& n : modelNames()) model.Items.push_back(itemOf(n, ""));
    out.push_back(std::move(model));
    out.push_back(atomOf("draft", "fill", draft_, "AXTextArea:label"));
    if (running_)
      out.push_back(atomOf("stop", "press", "停止", "AXButton:label"));
    else
      out.push_back(atomOf("send", "press", "发送", "AXButton:label"));
    return out;
  }

  // Chooses by atom name and verb together and fails on a pair it does not know, unlike the
  // calculator and the group chat, which accept any verb.
  base::Result<void> Act(const capture::Atom& atom, const std::string& verb, const std::string& arg) override {
    std::lock_guard lk(mu_);
    reap();
    const std::string& name = atom.Name;
    if (name == "draft" && verb == "set") {
      draft_ = std::string(arg);
      return {};
    }
    if (name == "model" && verb == "pick") {
      size_t i = 0;
      if (!indexArg(arg, modelNames().size(), i)) return base::fail(base::format("没有第 %s 项", arg));
      model_ = i;
      return {};
    }
    if (name == "send" && verb == "press") {
      std::string text(base::utf8::trimSpace(draft_));
      if (text.empty()) return {};
      threads_[cur_].msgs.push_back({"me", text, std::chrono::system_clock::now()});
      draft_.clear();
      running_ = true;
      // An older answer gets its stop while mu_ is held, so it sees the request as soon as its
      // wait gives the lock back, and adds nothing after the new message.
      if (!tasks_.empty()) tasks_.back().thread.request_stop();
      auto done = std::make_shared<bool>(false);
      size_t thread = cur_;
      tasks_.push_back({std::jthread([this, thread, text, done](std::stop_token st) { answer(st, thread, text, *done); }),
                        done});
      return {};
    }
    if (name == "stop" && verb == "press") {
      if (running_) {
        if (!tasks_.empty()) tasks_.back().thread.request_stop();
        running_ = false;
      }
      return {};
    }
    if (name == "threads" && verb == "open") {
      size_t i = 0;
      if (!indexArg(arg, threads_.size(), i)) return base::fail(base::format("没有第 %s 项", arg));
      // The index is checked first, so a bad one is reported as such even during an answer.
      // Wrapping with %w lets base::isRefused recognise this error; the other failures here are
      // not of that kind.
      if (running_) return base::fail(base::errorf("%w：当前会话还在运行，先停止", base::refusedError()));
      cur_ = i;
      return {};
    }
    return base::fail(base::format("不认识的动作 %s.%s", name, verb));
  }

 private:
  // Members are destroyed in reverse order, so done goes before thread is joined. The lambda's own
  // copy of the pointer keeps the flag alive for the task's last write.
  struct task {
    std::jthread thread;
    std::shared_ptr<bool> done;  // set under mu_ as the task's last act
  };

  // The scripted answer, one step every opts_.step; a stop ends it at once.
  void answer(std::stop_token st, size_t thread, const std::string& text, bool& done) {
    std::string shown = text;
    if (base::utf8::count(shown) > kDemoShownChars) shown = cutChars(shown, kDemoShownChars) + "…";
    std::string script = "收到 。 这是 演示 来源 的 回答 ： 你 说 的 是 「" + shown + "」 。 真实 来源 接入 后 ， 这里 是 原 App 的 输出 。";
    std::vector<std::string> tokens;
    // Spaces only mark where the script is cut into steps. They are not put back, so "收到" and "。"
    // come out as "收到。".
    for (std::string_view f : base::utf8::fields(script)) tokens.emplace_back(f);
    std::unique_lock lk(mu_);
    // Pauses with the lock released, then holds it again. Nothing notifies wake_, so the wait ends
    // at the deadline or on a stop request, and false tells run to give up.
    auto step = [&]() {
      auto until = std::chrono::steady_clock::now() + opts_.step;
      wake_.wait_until(lk, st, until, [] { return false; });
      return !st.stop_requested();
    };
    // An early return leaves running_ alone: the stop action has already cleared it, or a newer
    // answer has set it for itself.
    auto run = [&]() {
      if (!step()) return;
      threads_[thread].msgs.push_back({"step", "理解问题", std::chrono::system_clock::now()});
      if (!step()) return;
      threads_[thread].msgs.push_back({"them", "", std::chrono::system_clock::now()});
      for (const auto& t : tokens) {
        if (!step()) return;
        // back() is still this answer's line, because a new message enters the thread only through
        // "send", which stops this task under the same lock.
        threads_[thread].msgs.back().text += t;
      }
      if (!step()) return;
      running_ = false;
    };
    run();
    done = true;
  }

  // Joins the answer tasks that have ended (mu_ held; an ended task no longer takes mu_).
  void reap() {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (*it->done) {
        it->thread.join();
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }

  demoOptions opts_;
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::vector<demoThread> threads_;
  size_t cur_ = 0;
  std::string draft_;
  size_t model_ = 0;
  bool running_ = false;
  std::list<task> tasks_;
};

// Works strictly from left to right with one pending operator: op_ is applied to acc_ when the
// next operator or = arrives. 9 - 12 × 2 = gives (9 - 12) × 2 = -6.
class demoCalc final : public capture::Driver {
 public:
  std::string App() override { return "calc"; }

  base::Result<std::vector<capture::Atom>> Scan() override {
    std::lock_guard lk(mu_);
    std::vector<capture::Atom> out;
    out.push_back(atomOf("display", "text", display_, "AXStaticText:id"));
    static const char* const keys[] = {"7", "8", "9", "÷", "4", "5", "6", "×", "1", "2", "3", "-", "0", "=", "+"};
    std::string clear = display_ == "0" ? "AC" : "C";
    out.push_back(atomOf(clear, "press", clear, "AXButton:label"));
    for (const char* k : keys) {
      std::string key = k;
      // Three signs get a word as the atom's name. The sign itself travels in Value, which is what
      // Act reads.
      std::string name = key == "+" ? "加" : key == "-" ? "减" : key == "=" ? "等于" : key;
      out.push_back(atomOf(name, "press", key, "AXButton:label"));
    }
    return out;
  }

  base::Result<void> Act(const capture::Atom& atom, const std::string&, const std::string&) override {
    std::lock_guard lk(mu_);
    const std::string& key = atom.Value;
    if (key == "AC" || key == "C") {
      display_ = "0";
      op_.clear();
      acc_ = 0;
      fresh_ = false;
    } else if (key.size() == 1 && key[0] >= '0' && key[0] <= '9') {
      // A lone zero is replaced, so no number starts with one. fresh_ means the display holds a
      // result, so 5 = 7 shows 7 and not 57.
      if (display_ == "0" || fresh_) {
        display_ = key;
        fresh_ = false;
      } else if (base::utf8::count(display_) < kCalcDisplayMaxChars) {
        display_ += key;
      }
    } else if (key == "÷" || key == "×" || key == "-" || key == "+" || key == "=") {
      // The display is the operand, even when it shows the last result: 5 + = reads 5 twice and
      // gives 10.
      double a = std::strtod(display_.c_str(), nullptr);
      if (op_ == "+")
        acc_ += a;
      else if (op_ == "-")
        acc_ -= a;
      else if (op_ == "×")
        acc_ *= a;
      else if (op_ == "÷") {
        // Dividing by zero leaves acc_ as it was, so 8 ÷ 0 = shows 8 and not infinity.
        if (a != 0) acc_ /= a;
      } else
        acc_ = a;
      display_ = calcText(acc_);
      op_ = key == "=" ? "" : key;
      fresh_ = true;
    }
    return {};
  }

 private:
  std::mutex mu_;
  std::string display_ = "0";
  std::string op_;
  double acc_ = 0;
  bool fresh_ = false;
};

class demoGroup final : public capture::Driver {
 public:
  demoGroup() {
    sysTime t0 = std::chrono::system_clock::now() - kGroupSeedAge;
    msgs_ = {{"小林", "训练又慢了，谁在看？", t0},
             {"阿青", "我让智能体查数据加载了", t0 + std::chrono::seconds(90)},
             {"小林", "好，结果发群里", t0 + std::chrono::minutes(5)}};
  }

  std::string App() override { return "group"; }

  base::Result<std::vector<capture::Atom>> Scan() override {
    std::lock_guard lk(mu_);
    std::vector<capture::Atom> out;
    out.push_back(atomOf("title", "text", "训模型群", "AXWindow:label"));
    capture::Atom chat = atomOf("chat", "list", "", "AXGroup:near");
    for (const auto& m : msgs_) {
      capture::Item it = itemOf(m.text, m.who);
      it.Attrs["time"] = clockText(m.at);
      chat.Items.push_back(std::move(it));
    }
    out.push_back(std::move(chat));
    out.push_back(atomOf("reply", "fill", reply_, "AXTextArea:label"));
    capture::Atom post = atomOf("post", "press", "发到群里", "AXButton:label");
    post.Attrs["risk"] = "confirm";
    out.push_back(std::move(post));
    return out;
  }

  base::Result<void> Act(const capture::Atom& atom, const std::string&, const std::string& arg) override {
    std::lock_guard lk(mu_);
    if (atom.Name == "reply") {
      reply_ = std::string(arg);
    } else if (atom.Name == "post") {
      std::string text(base::utf8::trimSpace(reply_));
      if (!text.empty()) {
        msgs_.push_back({"我", text, std::chrono::system_clock::now()});
        reply_.clear();
      }
    }
    return {};
  }

 private:
  std::mutex mu_;
  std::vector<demoMsg> msgs_;
  std::string reply_;
};

}  // namespace

std::string calcText(double v) {
  // Fixed notation has no exponent: the largest double takes 309 digits and the tiniest ones about
  // 330 characters, so 400 bytes hold any finite value.
  char buf[400];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, p);
}

// device is copied into the seeded project name during this call, so the view need not outlive it.
std::vector<std::unique_ptr<capture::Driver>> DemoDrivers(std::string_view device, demoOptions opts) {
  std::vector<std::unique_ptr<capture::Driver>> out;
  out.push_back(std::make_unique<demoChat>(device, opts));
  out.push_back(std::make_unique<demoCalc>());
  out.push_back(std::make_unique<demoGroup>());
  return out;
}

}  // namespace sources
