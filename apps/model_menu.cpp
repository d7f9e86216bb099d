/*
 * Reads the model button's label and the open menu's item texts from one scan, then writes what it
 * recognised back onto the atoms as attributes. bindModelRule has to run first: it splits the
 * label, classes the menu through readMenu and stamps the button, the list and its items.
 * isModelMenuAction, modelEffect and revealModels then decide from those attributes instead of
 * reading the menu afresh. Recognition is strict, so a scan with two candidates for one part is
 * left unmarked rather than guessed at.
 */
#include "apps/model_menu.h"

#include <algorithm>
#include <array>
#include <set>
#include <thread>

#include "apps/chat_vocab.h"
#include "base/utf8.h"
#include "capture/controls.h"

namespace apps {
namespace {

using capture::Atom;
using capture::Item;

// The loops over this table stop at the first fit, so "Extra High" has to stand before "High". The
// other way round, "GPT-5 Extra High" would be cut into "GPT-5 Extra" and "High".
constexpr std::array<std::string_view, 11> kEffortLabels = {"Extra High", "Medium", "xhigh", "XHigh", "High", "Low",
                                                            "极高",       "超高",   "低",    "中",    "高"};
constexpr std::array<std::string_view, 15> kModelTokens = {"gpt-",     "codex", "claude", "gemini", "deepseek",
                                                           "qwen",     "llama", "mistral", "grok",  "glm-",
                                                           "kimi",     "minimax", "sonnet", "opus", "haiku"};
constexpr std::array<std::string_view, 3> kShortModels = {"o1", "o3", "o4"};
constexpr std::array<std::string_view, 7> kEntryWords = {"选择模型",     "切换模型",     "更换模型",    "选取模型",
                                                         "Select model", "Choose model", "Switch model"};
// Openings that modelHeader accepts without a learned rule. The separator is part of the text,
// because the model name must follow directly.
constexpr std::array<std::string_view, 2> kBuiltInEntries = {"选择模型 · ", "Select model · "};
// Compared with the whole lower-cased label, so new entries must be lower case. Longer labels are
// not caught: "model" is refused, while "Model 2" can still pass.
constexpr std::array<std::string_view, 40> kNeverModels = {
    "more options", "project options", "create new project", "activity view options", "活动视图选项",
    "排队消息操作", "settings",        "设置",               "delete",                "删除",
    "close",        "关闭",            "cancel",             "取消",                  "copy",
    "复制",         "edit",            "编辑",               "rename",                "重命名",
    "archive",      "归档",            "pin",                "置顶",                  "share",
    "共享",         "export",          "导出",               "help",                  "帮助",
    "sign out",     "退出",            "new thread",         "新会话",                "attach",
    "添加附件",     "mode",            "model",              "models",                "模型"};
constexpr std::string_view kPopUpRole = "AXPopUpButton";
constexpr std::string_view kMenuRole = "AXGroup";
constexpr std::string_view kMenuItemRole = "AXMenuItem";

// A missing key and an empty value look the same to callers; both mean "not set". The view points
// into the map's own string and goes stale once that attribute is changed or erased.
std::string_view menuAttr(const capture::Attrs& attrs, std::string_view key) {
  auto it = attrs.find(std::string(key));
  return it == attrs.end() ? std::string_view() : std::string_view(it->second);
}

std::string_view menuTrim(std::string_view s) { return base::utf8::trimSpace(s); }

bool menuHasBreaks(std::string_view s) { return s.find_first_of("\n\r\t") != std::string_view::npos; }

bool holdsSeparator(std::string_view s) {
  for (std::string_view sep : modelSeparators())
    if (s.find(sep) != std::string_view::npos) return true;
  return false;
}

bool baseEffortEntry(std::string_view t) {
  if (t == "强度" || t == "推理强度") return true;
  std::string l = base::utf8::lower(t);
  return l == "effort" || l == "reasoning effort";
}

// Gives one part more than there are separators, empty parts included. sep must not be empty: find
// would then succeed at the same place each time and the loop would not advance. The parts are
// views into text.
std::vector<std::string_view> menuSplit(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> parts;
  size_t from = 0;
  for (;;) {
    size_t at = text.find(sep, from);
    if (at == std::string_view::npos) break;
    parts.push_back(text.substr(from, at - from));
    from = at + sep.size();
  }
  parts.push_back(text.substr(from));
  return parts;
}

bool hasASCIILetter(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

bool hasDigitOrDash(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-'; });
}

const Item* itemWithText(const Atom& list, std::string_view text) {
  for (const Item& it : list.Items)
    if (it.Text == text) return &it;
  return nullptr;
}

bool itemMarked(const Atom& list, std::string_view text, std::string_view attr) {
  for (const Item& it : list.Items)
    if (it.Text == text && menuAttr(it.Attrs, attr) == "1") return true;
  return false;
}

// One candidate menu list and what its items were classed as.
struct menuRead {
  std::string stage;
  // Kept exactly as shown, because bindModelRule finds the items again by text. effortEntryText
  // stays empty when the level has no effort entry.
  std::string entryText, effortEntryText;
  std::vector<std::string> choices;
};

// Accepts a list as one menu level by the mix of its items: w counts model entries, v effort
// entries, m bare effort labels, u model names. A single item of no known kind, a repeated text or
// another role rejects the whole list.
std::optional<menuRead> readMenu(const Atom& list, std::string_view model, std::string_view effort,
                                 std::string_view expanded, const modelRule& rule) {
  size_t w = 0, v = 0, m = 0, u = 0;
  bool effortSeen = false, modelSeen = false;
  std::set<std::string> texts;
  menuRead r;
  for (const Item& it : list.Items) {
    // Skipped before the checks, so such an item neither counts nor rejects the list.
    if (it.ref < 0) continue;
    if (menuAttr(it.Attrs, "role") != kMenuItemRole || !texts.insert(it.Text).second) return std::nullopt;
    if (modelHeader(it.Text, model, rule)) {
      ++w;
      r.entryText = it.Text;
    } else if (isEffortEntry(it.Text)) {
      ++v;
      r.effortEntryText = it.Text;
    } else if (!canonicalEffortKey(it.Text).empty()) {
      ++m;
      r.choices.push_back(it.Text);
      // Compared by key, not by text: "高" in the menu is the current effort of a button that shows
      // "High".
      if (effortEqual(it.Text, effort)) effortSeen = true;
    } else if (isModelChoiceLabel(it.Text)) {
      ++u;
      if (it.Text == model) modelSeen = true;
    } else {
      return std::nullopt;
    }
  }
  size_t d = texts.size();
  // The root level needs one model entry, at most one effort entry and nothing else. While the
  // button does not report itself expanded, the entry must also fit the learned rule. The deeper
  // levels need two or more items and must contain the button's current value, except that an
  // effort list is accepted when the button shows no effort. So "o3" and "gpt-5.1-codex" under a
  // "GPT-5" button are refused.
  if (w == 1 && u == 0 && m == 0 && v <= 1 && (expanded == "1" || rule.matches(r.entryText, model)))
    r.stage = kStageRoot;
  else if (u >= 2 && modelSeen && w == 0 && v == 0 && m == 0 && d == u)
    r.stage = kStageModels;
  else if (m >= 2 && w == 0 && u == 0 && v == 0 && d == m && (effort.empty() || effortSeen))
    r.stage = kStageEffort;
  else
    return std::nullopt;
  return r;
}

std::string menuJoinComma(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) {
    if (!out.empty()) out += ',';
    out += s;
  }
  return out;
}

}  // namespace

const std::vector<std::string_view>& modelSeparators() {
  static const std::vector<std::string_view> seps = {" · ", " | ", " — "};
  return seps;
}

bool modelRule::valid() const {
  if (Version.empty() || Version.size() > kModelRuleVersionMaxBytes || Version.find_first_of("/\r\n") != std::string::npos)
    return false;
  if (std::find(kEntryWords.begin(), kEntryWords.end(), Entry) == kEntryWords.end()) return false;
  const auto& seps = modelSeparators();
  return std::find(seps.begin(), seps.end(), Separator) != seps.end();
}

// valid() goes first because it also rules out an empty Separator, which menuSplit cannot take.
// With " · ", "切换模型 · GPT-5 · 高" gives three parts and fits "GPT-5"; two or four parts do not fit.
bool modelRule::matches(std::string_view text, std::string_view model) const {
  if (!valid()) return false;
  std::vector<std::string_view> parts = menuSplit(text, Separator);
  return parts.size() == 3 && parts[0] == Entry && parts[1] == model && !parts[2].empty();
}

effortSuffix matchEffortSuffix(std::string_view label) {
  std::string lower = base::utf8::lower(label);
  for (std::string_view e : kEffortLabels) {
    std::string suffix = " " + base::utf8::lower(e);
    // The cut is computed on the lower-cased copy but made in the original, so it holds only if
    // lower-casing kept the byte length. For "GPT-5 High" it falls at 10 - 5 = 5, just before the
    // space.
    if (lower.size() > suffix.size() && lower.ends_with(suffix) && lower.size() == label.size()) {
      size_t at = label.size() - suffix.size();
      return {std::string(menuTrim(label.substr(0, at))), std::string(menuTrim(label.substr(at))), true};
    }
  }
  return {std::string(label), "", false};
}

// Returns two empty strings when the label names no model, and an empty effort when it names only
// a model. Callers therefore test the first string alone.
std::pair<std::string, std::string> splitModelAndEffort(std::string_view label) {
  std::string_view t = menuTrim(label);
  if (t.empty() || t.size() > kModelLabelMaxBytes || menuHasBreaks(t)) return {};
  std::string lower = base::utf8::lower(t);
  if (lower.size() == t.size()) {
    for (std::string_view e : kEffortLabels) {
      std::string sep = " " + base::utf8::lower(e) + " ";
      size_t at = lower.find(sep);
      if (at == std::string::npos || at == 0) continue;
      std::string_view head = menuTrim(t.substr(0, at));
      std::string_view tail = menuTrim(t.substr(at + sep.size()));
      // Both sides must be the same name, or one the beginning of the other. "GPT-5 High GPT-5"
      // has " high " at byte 5 and "GPT-5" on either side.
      if (head.empty() || !(head == tail || head.starts_with(tail) || tail.starts_with(head))) continue;
      if (!isModelChoiceLabel(head)) continue;
      return {std::string(head), std::string(menuTrim(t.substr(at, sep.size())))};
    }
  }
  std::string_view s = t;
  // A second name beginning with " GPT-" is dropped before the effort is looked for: "o4-mini
  // GPT-4o" is cut at byte 7 and leaves "o4-mini".
  if (size_t at = s.find(" GPT-"); at != std::string_view::npos && at > 0) {
    s = s.substr(0, at);
  } else if (s.size() % 2 == 1) {
    // Two equal halves around one space make an odd length: "o3 o3" has 5 bytes with the space at
    // 2, and becomes "o3".
    size_t mid = s.size() / 2;
    if (s[mid] == ' ' && s.substr(0, mid) == s.substr(mid + 1)) s = s.substr(0, mid);
  }
  effortSuffix m = matchEffortSuffix(s);
  if (m.found) {
    if (isModelChoiceLabel(m.model)) return {m.model, m.effort};
    return {};
  }
  if (isModelChoiceLabel(s)) return {std::string(s), ""};
  return {};
}

// Refusals come first. After them a known token is enough by itself; other text needs one to five
// words, an ASCII letter and a digit or dash, so "Model 2" passes and "plain words" does not.
bool isModelChoiceLabel(std::string_view label) {
  std::string_view t = menuTrim(label);
  if (t.empty() || t.size() > kModelChoiceMaxBytes || menuHasBreaks(t) || isEffortEntry(t) ||
      !canonicalEffortKey(t).empty())
    return false;
  // Has to precede the token test: "选择模型 · GPT-5 · 高" is a menu entry, yet it contains a known
  // token.
  if (holdsSeparator(t)) return false;
  std::string lower = base::utf8::lower(t);
  if (std::find(kNeverModels.begin(), kNeverModels.end(), lower) != kNeverModels.end()) return false;
  if (isKnownModelToken(lower)) return true;
  size_t words = base::utf8::fields(t).size();
  return words >= 1 && words <= kModelChoiceMaxWords && hasASCIILetter(t) && hasDigitOrDash(t);
}

bool isKnownModelToken(std::string_view lower) {
  for (std::string_view tok : kModelTokens) {
    if (lower.starts_with(tok)) return true;
    if (lower.find(" " + std::string(tok)) != std::string_view::npos) return true;
    if (lower.find("-" + std::string(tok)) != std::string_view::npos) return true;
  }
  // Such short names count only as the whole text or before a dash, space or dot: "o3-pro" fits,
  // "o365" does not.
  for (std::string_view s : kShortModels) {
    if (lower == s) return true;
    for (char c : {'-', ' ', '.'})
      if (lower.starts_with(std::string(s) + c)) return true;
  }
  return false;
}

bool isEffortEntry(std::string_view label) {
  std::string_view t = menuTrim(label);
  if (baseEffortEntry(t)) return true;
  // What precedes the separator decides, so "推理强度 · 高" is an effort entry whatever value follows.
  for (std::string_view sep : modelSeparators()) {
    size_t at = label.find(sep);
    if (at != std::string_view::npos && at > 0 && baseEffortEntry(menuTrim(label.substr(0, at)))) return true;
  }
  return false;
}

std::string canonicalEffortKey(std::string_view label) {
  std::string l = base::utf8::lower(menuTrim(label));
  if (l == "low" || l == "低") return "low";
  if (l == "medium" || l == "中") return "medium";
  if (l == "high" || l == "高") return "high";
  if (l == "xhigh" || l == "extra high" || l == "极高" || l == "超高") return "xhigh";
  return {};
}

// Labels without a key are unequal even when identical: "Max" does not equal "Max".
bool effortEqual(std::string_view a, std::string_view b) {
  std::string k = canonicalEffortKey(a);
  return !k.empty() && k == canonicalEffortKey(b);
}

// The " ·" required after the model ends the name, so an entry for "GPT-5.1" is not taken for
// "GPT-5".
bool modelHeader(std::string_view text, std::string_view model, const modelRule& rule) {
  for (std::string_view entry : kBuiltInEntries)
    if (text.starts_with(std::string(entry) + std::string(model) + " ·")) return true;
  return rule.matches(text, model);
}

// Everything is searched and checked before the first write, so each early return leaves the atoms
// as they were. Draft and model button must both be unique; a menu may be absent, but two
// recognised ones also end the call.
void bindModelRule(std::vector<Atom>& atoms, const modelRule& rule) {
  Atom* draft = nullptr;
  for (Atom& a : atoms) {
    if (a.Name != chat::kDraft) continue;
    if (draft) return;
    draft = &a;
  }
  if (!draft || draft->Kind != "fill" || menuAttr(draft->Attrs, "context").empty() ||
      menuAttr(draft->Attrs, "rev").empty() || !menuAttr(draft->Attrs, "incomplete").empty())
    return;
  std::string context(menuAttr(draft->Attrs, "context"));
  Atom* button = nullptr;
  std::string model, effort;
  for (Atom& a : atoms) {
    if (a.Kind != "press" || menuAttr(a.Attrs, "role") != kPopUpRole) continue;
    auto [m, e] = splitModelAndEffort(a.Value);
    if (m.empty()) continue;
    // The name is checked after the loop, so a second pop-up with a model label makes the scan
    // ambiguous whatever it is called.
    if (button) return;
    button = &a;
    model = std::move(m);
    effort = std::move(e);
  }
  if (!button || button->Name != chat::kModel || menuAttr(button->Attrs, "context") != context ||
      menuAttr(button->Attrs, "rev").empty())
    return;
  std::string expanded(menuAttr(button->Attrs, "expanded"));
  Atom* menu = nullptr;
  menuRead read;
  for (Atom& a : atoms) {
    if (a.Kind != "list" || menuAttr(a.Attrs, "role") != kMenuRole || menuAttr(a.Attrs, "rev").empty()) continue;
    std::optional<menuRead> r = readMenu(a, model, effort, expanded, rule);
    if (!r) continue;
    if (menu) return;
    menu = &a;
    read = std::move(*r);
  }
  // An expanded button whose menu was not recognised gets no marks. A closed one goes on and still
  // receives its model name.
  if (!menu && expanded == "1") return;
  button->Attrs["modelName"] = model;
  if (!effort.empty()) button->Attrs["currentEffort"] = effort;
  std::string rev = capture::buttonID({menuAttr(button->Attrs, "rev"), context, model, effort,
                                       menuAttr(draft->Attrs, "rev")});
  button->Attrs["rev"] = rev;
  if (menu) {
    // The recognised menu outweighs the button's own flag, which may still be "0" when a learned
    // rule matched.
    button->Attrs["expanded"] = "1";
    button->Attrs["menuStage"] = read.stage;
    std::string choices = menuJoinComma(read.choices);
    if (read.stage == kStageEffort) {
      button->Attrs["effortStage"] = "1";
      button->Attrs["effortChoices"] = choices;
    }
    // Takes in the list's version as scanned, so it must run before that is replaced below. The
    // list's new version in turn takes in this final button version.
    rev = capture::buttonID({rev, read.stage, menuAttr(menu->Attrs, "rev")});
    button->Attrs["rev"] = rev;
    menu->Attrs["context"] = context;
    menu->Attrs["modelMenu"] = read.stage;
    if (read.stage == kStageRoot) {
      for (Item& it : menu->Items) {
        if (it.ref < 0) continue;
        if (it.Text == read.entryText) it.Attrs["modelEntry"] = "1";
        if (!read.effortEntryText.empty() && it.Text == read.effortEntryText) it.Attrs["effortEntry"] = "1";
      }
    } else if (read.stage == kStageEffort) {
      menu->Attrs["effortStage"] = "1";
      menu->Attrs["effortChoices"] = choices;
      for (Item& it : menu->Items)
        if (it.ref >= 0 && !canonicalEffortKey(it.Text).empty()) it.Attrs["effortChoice"] = "1";
    }
    menu->Attrs["rev"] = capture::buttonID({menuAttr(menu->Attrs, "rev"), read.stage, rev});
  }
  if (!menu && expanded == "0") button->Attrs["browseModels"] = "1";
}

// Relies on the marks from bindModelRule; a list without "modelMenu" has no actions.
bool isModelMenuAction(const Atom* list, std::string_view item) {
  if (!list || item.empty()) return false;
  std::string_view stage = menuAttr(list->Attrs, "modelMenu");
  if (stage == kStageRoot) return itemMarked(*list, item, "modelEntry") || itemMarked(*list, item, "effortEntry");
  if (stage == kStageEffort) return itemMarked(*list, item, "effortChoice");
  if (stage == kStageModels) return itemWithText(*list, item) && isModelChoiceLabel(item);
  return false;
}

// list is the menu as it was before the choice, fresh the button afterwards. A root entry should
// lead to the next level, while a model or effort should leave the menu closed with the new value
// shown. At the root, an item without the effort mark is treated as the model entry; whether it
// belongs to the list is for isModelMenuAction to check.
bool modelEffect(const Atom* list, std::string_view item, const Atom* fresh) {
  if (!list || !fresh) return false;
  std::string_view context = menuAttr(list->Attrs, "context");
  if (context.empty() || menuAttr(fresh->Attrs, "context") != context) return false;
  std::string_view stage = menuAttr(list->Attrs, "modelMenu");
  std::string_view freshStage = menuAttr(fresh->Attrs, "menuStage");
  if (stage == kStageRoot)
    return itemMarked(*list, item, "effortEntry") ? freshStage == kStageEffort : freshStage == kStageModels;
  bool closed = menuAttr(fresh->Attrs, "expanded") == "0";
  if (stage == kStageEffort) return closed && effortEqual(menuAttr(fresh->Attrs, "currentEffort"), item);
  if (stage == kStageModels) return closed && menuAttr(fresh->Attrs, "modelName") == item;
  return false;
}

bool sameModelDraft(const Atom* a, const Atom* b) {
  auto readable = [](const Atom* d) {
    return d && d->Name == chat::kDraft && d->Kind == "fill" && !menuAttr(d->Attrs, "context").empty() &&
           !menuAttr(d->Attrs, "rev").empty() && menuAttr(d->Attrs, "incomplete").empty();
  };
  // The versions only have to be present; they are not compared.
  return readable(a) && readable(b) && menuAttr(a->Attrs, "context") == menuAttr(b->Attrs, "context") &&
         a->Value == b->Value;
}

// Polls until the model list shows, pressing the model entry at most once on the way. It does not
// open a closed button but waits for the root level to appear. The button passed in must be a
// bound one, since its "modelName" is compared with each rescan.
bool revealModels(capture::Driver& src, const Atom& button, base::SysTime deadline, const modelRescan& rescan,
                  const modelDrive& drive) {
  base::Clock& clock = drive.clock ? *drive.clock : base::Clock::system();
  auto pause = [&](std::chrono::nanoseconds d) {
    if (drive.sleep)
      drive.sleep(d);
    else
      std::this_thread::sleep_for(d);
  };
  // A zero deadline means none; the steady-clock limit still ends the loop.
  auto past = [&] { return deadline != base::SysTime{} && clock.now() >= deadline; };
  base::SteadyTime start = clock.steady();
  std::string_view context = menuAttr(button.Attrs, "context");
  bool opened = false;
  while (clock.steady() - start < kRevealModelsLimit && !past()) {
    if (auto* p = capture::capabilityOf<capture::probeScans>(src)) p->forceFullScan();
    std::optional<std::map<std::string, Atom>> atoms = rescan();
    if (!atoms) return false;
    auto it = atoms->find(std::string(chat::kModel));
    if (it == atoms->end()) return false;
    const Atom& fresh = it->second;
    // Tested before the stage, so a model list under another conversation, model or control does
    // not count as success.
    for (std::string_view key : {"context", "modelName", "uid"})
      if (menuAttr(fresh.Attrs, key) != menuAttr(button.Attrs, key)) return false;
    std::string_view stage = menuAttr(fresh.Attrs, "menuStage");
    if (stage == kStageModels) return true;
    if (!opened && stage == kStageRoot) {
      const Atom* list = nullptr;
      size_t index = 0, found = 0;
      for (const auto& [name, a] : *atoms) {
        if (a.Kind != "list" || menuAttr(a.Attrs, "modelMenu") != kStageRoot || menuAttr(a.Attrs, "context") != context ||
            menuAttr(a.Attrs, "rev").empty() || !menuAttr(a.Attrs, "disabled").empty())
          continue;
        for (size_t k = 0; k < a.Items.size(); ++k) {
          const Item& item = a.Items[k];
          if (menuAttr(item.Attrs, "role") != kMenuItemRole || !menuAttr(item.Attrs, "disabled").empty() ||
              menuAttr(item.Attrs, "modelEntry") != "1")
            continue;
          ++found;
          list = &a;
          index = k;
        }
      }
      // Exactly one enabled model entry may exist across the lists. The deadline is tested again
      // because the rescan takes time, and a press should not follow it.
      if (found != 1 || past()) return false;
      // The argument is the position in Items, not the item's ref. list points into this pass's
      // atoms, so it must be used before the next rescan.
      if (!src.Act(*list, "open", std::to_string(index))) return false;
      opened = true;
    }
    pause(kRevealModelsPause);
  }
  return false;
}

}  // namespace apps
