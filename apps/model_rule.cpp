#include "apps/model_rule.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>

#include "agent/home.h"
#include "apps/chat_reader.h"
#include "apps/chat_vocab.h"
#include "base/env.h"
#include "base/files.h"
#include "base/json.h"
#include "capture/ax_driver.h"
#include "capture/pack.h"

namespace apps {
namespace {

using capture::Atom;

constexpr std::string_view kNoDemoText = "请从 Mac 的 Codex 来源启动示范";
constexpr std::string_view kNothingToRollBackText = "没有可回退的规则";
constexpr std::string_view kUnknownWordText = "未知操作";
constexpr std::string_view kLessonTimeoutText = "未观察到完整的菜单展开和收起，已保留原规则";
constexpr std::string_view kLessonScanText = "未能读取 Codex，请检查辅助功能授权";
constexpr std::string_view kNoSessionText = "请在 Codex 打开一个能看见模型名称的会话";
constexpr std::string_view kNoModelText = "无法读取当前模型";
constexpr std::string_view kManyEntriesText = "多个模型入口，未保存";
constexpr std::string_view kCloseFirstText = "请先关闭模型菜单再示范";
constexpr std::string_view kChangedText = "会话、版本、模型或草稿有变化，未更新规则";
constexpr std::string_view kOtherEntryText = "模型入口不一致";
constexpr std::string_view kNoUniqueMenuText = "无法唯一匹配菜单，未保存";
constexpr std::string_view kNoFirstLevelText = "未观察到上层菜单，请在第一层稍停再继续";
constexpr std::string_view kRolledBackText = "已恢复上一版模型菜单规则";
constexpr std::string_view kLearnedText = "已验证模型入口「%s」，下次共享时生效";
constexpr std::string_view kPacksFromProgram = "../Resources/packs";

std::string_view ruleAttr(const capture::Attrs& attrs, std::string_view key) {
  auto it = attrs.find(std::string(key));
  return it == attrs.end() ? std::string_view() : std::string_view(it->second);
}

base::json::Object ruleObject(const modelRule& r) {
  base::json::Object o;
  o.emplace("Version", r.Version);
  o.emplace("Entry", r.Entry);
  o.emplace("Separator", r.Separator);
  return o;
}

base::Result<modelRule> ruleFrom(const base::json::Object& all, std::string_view key) {
  modelRule r;
  const base::json::Value* v = base::json::find(all, key);
  if (!v || v->is_null()) return r;
  auto o = base::json::asObject(*v, key);
  if (!o) return base::fail(o.error());
  auto version = base::json::getString(**o, "Version");
  auto entry = base::json::getString(**o, "Entry");
  auto sep = base::json::getString(**o, "Separator");
  if (!version || !entry || !sep) return base::fail(base::Error(std::string(kRulesUnreadableText)));
  r.Version = *version;
  r.Entry = *entry;
  r.Separator = *sep;
  return r;
}

struct ruleHolder {
  std::mutex mu;
  modelRule current;
};

ruleHolder& holder() {
  static ruleHolder h;
  return h;
}

base::Result<std::string> programFile() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return base::fail(base::Error(std::strerror(errno)));
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

std::string rulesFile() { return base::files::join(agent::home(), kModelRulesFile); }

base::Result<std::pair<modelRule, modelRule>> readModelRules() {
  auto text = base::files::readBounded(rulesFile(), kModelRulesMaxBytes);
  if (!text) {
    if (text.error().is(base::ErrorKind::notFound)) return std::pair<modelRule, modelRule>{};
    return base::fail(base::Error(std::string(kRulesUnreadableText)));
  }
  auto v = base::json::parse(*text);
  if (!v || !v->is_object()) return base::fail(base::Error(std::string(kRulesUnreadableText)));
  auto current = ruleFrom(v->get_object(), "Current");
  auto previous = ruleFrom(v->get_object(), "Previous");
  if (!current || !previous) return base::fail(base::Error(std::string(kRulesUnreadableText)));
  for (const modelRule* r : {&*current, &*previous})
    if (!r->empty() && !r->valid()) return base::fail(base::Error(std::string(kRulesInvalidText)));
  return std::pair{*current, *previous};
}

base::Result<void> saveModelRules(const modelRule& current, const modelRule& previous) {
  std::string home = agent::home();
  if (auto ok = base::files::makePrivateDir(home); !ok) return ok;
  base::json::Object o;
  o.emplace("Current", ruleObject(current));
  o.emplace("Previous", ruleObject(previous));
  std::string text = base::json::encode(o);
  text += '\n';
  base::files::WriteOptions w;
  w.mode = 0600;
  w.tempPrefix = ".model-rule-";
  return base::files::writeAtomic(base::files::join(home, kModelRulesFile), text, w);
}

void useModelRule(const modelRule& current) {
  std::lock_guard l(holder().mu);
  holder().current = current;
}

modelRule learnedModelRule() {
  std::lock_guard l(holder().mu);
  return holder().current;
}

base::Result<modelRule> lessonEntry(const std::vector<Atom>& atoms, const std::string& version,
                                    const std::string& model) {
  modelRule taken;
  bool found = false;
  for (const Atom& a : atoms) {
    if (a.Kind != "list" || ruleAttr(a.Attrs, "role") != "AXGroup" || ruleAttr(a.Attrs, "rev").empty() ||
        !ruleAttr(a.Attrs, "disabled").empty())
      continue;
    for (const capture::Item& it : a.Items) {
      if (it.ref < 0 || ruleAttr(it.Attrs, "role") != "AXMenuItem" || !ruleAttr(it.Attrs, "disabled").empty()) continue;
      for (std::string_view sep : modelSeparators()) {
        modelRule cand{version, it.Text.substr(0, it.Text.find(sep)), std::string(sep)};
        if (!cand.matches(it.Text, model)) continue;
        if (found) return base::fail(base::Error(std::string(kManyEntriesText)));
        taken = std::move(cand);
        found = true;
      }
    }
  }
  return taken;
}

base::Result<bool> modelLesson::observe(const std::string& version, const std::vector<Atom>& atoms) {
  const Atom* draft = nullptr;
  const Atom* button = nullptr;
  for (const Atom& a : atoms) {
    if (a.Name == chat::kDraft) draft = &a;
    if (a.Name == chat::kModel && a.Kind == "press" && ruleAttr(a.Attrs, "role") == "AXPopUpButton") button = &a;
  }
  if (!button || !draft || draft->Kind != "fill" || ruleAttr(draft->Attrs, "context").empty() ||
      ruleAttr(draft->Attrs, "rev").empty() || !ruleAttr(draft->Attrs, "incomplete").empty() ||
      ruleAttr(button->Attrs, "context") != ruleAttr(draft->Attrs, "context") || version.empty())
    return base::fail(base::Error(std::string(kNoSessionText)));
  std::string model = splitModelAndEffort(button->Value).first;
  if (model.empty()) return base::fail(base::Error(std::string(kNoModelText)));
  auto entry = lessonEntry(atoms, version, model);
  if (!entry) return base::fail(entry.error());
  std::string context(ruleAttr(draft->Attrs, "context"));
  std::string_view expanded = ruleAttr(button->Attrs, "expanded");
  if (!started_) {
    if (entry->valid() || expanded != "0") return base::fail(base::Error(std::string(kCloseFirstText)));
    started_ = true;
    version_ = version;
    context_ = context;
    model_ = model;
    draft_ = draft->Value;
    return false;
  }
  if (context != context_ || version != version_ || model != model_ || draft->Value != draft_)
    return base::fail(base::Error(std::string(kChangedText)));
  if (entry->valid()) {
    if (learned_.valid() && learned_ != *entry) return base::fail(base::Error(std::string(kOtherEntryText)));
    std::vector<Atom> copy = atoms;
    bindModelRule(copy, *entry);
    bool root = false;
    for (const Atom& a : copy)
      if (ruleAttr(a.Attrs, "modelMenu") == kStageRoot && ruleAttr(a.Attrs, "context") == context_) root = true;
    if (!root) return base::fail(base::Error(std::string(kNoUniqueMenuText)));
    learned_ = *entry;
    return false;
  }
  if (ruleAttr(button->Attrs, "menuStage") == kStageModels) {
    if (!learned_.valid()) return base::fail(base::Error(std::string(kNoFirstLevelText)));
    modelsSeen_ = true;
    return false;
  }
  if (modelsSeen_ && expanded.size() == 1) return expanded == "0";
  return false;
}

base::Result<void> trainModel(const std::vector<std::string>& words, trainOptions opt) {
  if (words.size() != 1 || base::env::get("ORVIK_HOME").empty())
    return base::fail(base::Error(std::string(kNoDemoText)));
  auto rules = readModelRules();
  if (!rules) return base::fail(rules.error());
  auto [current, previous] = *rules;
  std::ostream& out = opt.out ? *opt.out : std::cout;
  if (words[0] == "rollback") {
    if (current.empty() && previous.empty()) return base::fail(base::Error(std::string(kNothingToRollBackText)));
    if (auto ok = saveModelRules(previous, current); !ok) return ok;
    out << kRolledBackText << '\n';
    out.flush();
    return {};
  }
  if (words[0] != "learn") return base::fail(base::Error(std::string(kUnknownWordText)));
  std::unique_ptr<capture::AXDriver> codex;
  if (!opt.scan) {
    // Beside the program as it was started: the bundle's MacOS/orvik may be a link to the build's.
    std::string dir = agent::programDir();
    if (dir.empty()) {
      auto exe = programFile();
      if (!exe) return base::fail(exe.error());
      dir = base::files::dirName(*exe);
    }
    std::string packs = base::files::join(dir, kPacksFromProgram);
    capture::AXOptions ax;
    ax.chat = chatReader();
    codex = std::make_unique<capture::AXDriver>(std::string(kLessonBundle), agent::probePath(),
                                                capture::LoadPacks(packs), std::move(ax));
    opt.scan = [&codex]() -> base::Result<lessonScan> {
      codex->forceFullScan();
      auto r = codex->Scan();
      if (!r) return base::fail(r.error());
      return lessonScan{codex->Version, std::move(*r)};
    };
  }
  base::Clock& clock = opt.clock ? *opt.clock : base::Clock::system();
  base::SteadyTime deadline = clock.steady() + kLessonLimit;
  modelLesson lesson;
  for (;;) {
    if (clock.steady() >= deadline) return base::fail(base::Error(std::string(kLessonTimeoutText)));
    auto scan = opt.scan();
    if (!scan) return base::fail(base::Error(std::string(kLessonScanText)));
    auto done = lesson.observe(scan->version, scan->atoms);
    if (!done) return base::fail(done.error());
    if (*done) break;
    if (opt.sleep)
      opt.sleep(kLessonPause);
    else
      std::this_thread::sleep_for(kLessonPause);
  }
  const modelRule& learned = lesson.learned();
  if (learned != current)
    if (auto ok = saveModelRules(learned, current); !ok) return ok;
  std::string line(kLearnedText);
  line.replace(line.find("%s"), 2, learned.Entry);
  out << line << '\n';
  out.flush();
  return {};
}

}  // namespace apps
