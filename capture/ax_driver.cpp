#include "capture/ax_driver.h"
#include "capture/window_picture.h"

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <iterator>

#include "base/env.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/utf8.h"
#include "capture/classifier.h"
#include "capture/probe.h"
#include "wire/slug.h"

namespace capture {

namespace {

constexpr std::string_view kChatApps[] = {"claude", "codex", "grok", "grokweb", "antigravity"};

bool isChatApp(std::string_view app) {
  return std::find(std::begin(kChatApps), std::end(kChatApps), app) != std::end(kChatApps);
}

Atom axFrontAtom(std::string_view value, std::string_view state) {
  Atom a;
  a.Name = "front";
  a.Kind = "press";
  a.Value = std::string(value);
  a.Attrs = {{"from", "app"}, {"state", std::string(state)}};
  a.ref = -1;
  return a;
}

std::chrono::nanoseconds axFullAge(size_t nodes) {
  return nodes <= kSmallTreeNodes ? std::chrono::nanoseconds(kSmallTreeFullAge)
                                  : std::chrono::nanoseconds(kLargeTreeFullAge);
}

// The patch would apply and leave the expected count: the same checks as Dump::apply, made
// on the counts alone, so that a patch that does not fit leaves the tree untouched.
bool axPatchFits(const std::vector<PatchOp>& patch, int64_t count, int64_t expected) {
  for (const PatchOp& op : patch) {
    if (op.Set && op.Node) {
      if (*op.Set < 0 || *op.Set >= count) return false;
    } else if (op.At) {
      int64_t a = *op.At;
      if (a < 0 || op.Del < 0 || a > count || op.Del > count - a) return false;
      count += static_cast<int64_t>(op.Nodes.size()) - op.Del;
    }
  }
  return count == expected;
}

void axLogCall(std::string_view app, std::string_view word, std::chrono::nanoseconds took, size_t bytes) {
  bool log = base::log::traceOn() ? bytes > kTraceAnswerBytes || took > kTraceProbeCall : took > kSlowProbeCall;
  if (!log) return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  base::log::printf("%s：%s %d ms，%d 字节", app, word, ms, bytes);
}

}  // namespace

std::string bundleApp(std::string_view bundle) {
  size_t dot = bundle.rfind('.');
  return wire::seg(dot == std::string_view::npos ? bundle : bundle.substr(dot + 1));
}

std::string shortItemText(std::string_view text) {
  if (base::utf8::count(text) <= kShortItemChars) return std::string(text);
  return base::utf8::cut(text, kShortItemChars) + "…";
}

std::string_view attrValue(const Attrs& attrs, std::string_view key) {
  auto it = attrs.find(std::string(key));
  return it == attrs.end() ? std::string_view() : std::string_view(it->second);
}

Atom plainTextAtom(std::string name, std::string_view value) {
  Atom a;
  a.Name = std::move(name);
  a.Kind = "text";
  a.Value = std::string(value);
  a.ref = -1;
  return a;
}

Atom nodeAtom(std::string_view name, std::string kind, std::string value, int ref) {
  Atom a;
  a.Name = std::string(name);
  a.Kind = std::move(kind);
  a.Value = std::move(value);
  a.ref = ref;
  return a;
}

AXDriver::AXDriver(std::string bundle, std::string probe, std::vector<capture::Pack> packs, AXOptions opt)
    : Bundle(std::move(bundle)),
      Probe(std::move(probe)),
      Packs(std::move(packs)),
      clock_(opt.clock ? opt.clock : &base::Clock::system()),
      chat_(opt.chat ? std::move(opt.chat) : standInChat()),
      opener_(opt.opener ? opt.opener : &systemBrowserOpener()),
      env_(opt.env ? std::move(opt.env) : [](std::string_view n) { return base::env::get(n); }),
      window_(std::move(opt.window)) {
  // The app name never changes during the run, so it is settled here, before any other
  // task can ask for it.
  app = bundleApp(Bundle);
  if (const capture::Pack* p = MatchPack(Packs, Bundle, ""); p && !p->App.empty()) app = p->App;
}

std::string AXDriver::App() { return app; }

std::string AXDriver::getenv(std::string_view name) const { return env_(name); }

bool AXDriver::chatApp() const { return isChatApp(app); }

void AXDriver::Refresh() {
  if (dump && dump->Nodes.size() <= kRefreshNodesMax) force = true;
}

wire::FetchResult AXDriver::Fetch(const std::string& op, const wire::FetchQuery& query, const std::string& body) {
  if (op == "screen") return windowPicture(chat_->windowAllowed(*this), window_ ? window_() : "", query, body);
  return chat_->Fetch(*this, op, query, body);
}

bool AXDriver::matchesAnswer(const Atom& atom, std::string_view text) {
  return chat_->matchesAnswer(*this, atom, text);
}

bool AXDriver::warmScan(base::SteadyTime now) {
  if (!dump) return false;
  if (dump->Nodes.size() >= kWarmNodesMax) {
    warmUntil = {};
    return false;
  }
  return warmUntil != base::SteadyTime{} && now < warmUntil && now - lastFull >= kWarmRescanGap;
}

base::Result<std::vector<Atom>> AXDriver::scanNative() {
  sameFrame = false;
  base::SteadyTime now = clock_->steady();
  std::string_view word = "sync";
  if (!dump) {
    word = "scan";
    warmUntil = now + kWarmWindow;
  } else {
    bool warm = warmScan(now);
    bool aged = budget == 0 && now - lastFull > axFullAge(dump->Nodes.size());
    if (force || warm || aged) word = "scan";
  }
  bool isScan = word == "scan";

  base::SteadyTime start = clock_->steady();
  auto answer = probeAt(Probe, Bundle).call(scanRequest(word, app == "browser", Bundle, budget));
  axLogCall(app, word, clock_->steady() - start, answer ? answer->size() : 0);
  if (!answer) {
    pushed = false;
    dump.reset();
    if (answer.error().code() == kProbeCodeNotRunning) {
      buttons.reset();
      atoms = {axFrontAtom(kNotRunningText, "closed")};
      return atoms;
    }
    return base::fail(answer.error().err);
  }

  auto got = decodeSyncAnswer(*answer, isScan);
  if (!got) {
    dump.reset();
    return base::fail(got.error());
  }
  if (app == "grokweb") {
    auto v = base::json::parse(*answer);
    base::Result<std::string> scope = base::fail(base::refusedError());
    if (v && v->is_object()) scope = base::json::getString(v->get_object(), "scope");
    if (!scope) return base::fail(base::refusedError());
    if (*scope != grokScope) {
      buttons.reset();
      if (!isScan && !got->full) {
        dump.reset();
        return base::fail(base::refusedError());
      }
    }
    grokScope = std::move(*scope);
  }
  if (!isScan && (got->same || got->busy)) {
    Deferred = got->deferred;
    sameFrame = true;
    return atoms;
  }
  if (isScan || got->full) {
    dump = std::move(*got->dump);
    Version = dump->Version;
    lastFull = now;
    force = false;
  } else {
    Deferred = got->deferred;
    if (got->patch.empty()) {
      sameFrame = true;
      return atoms;
    }
    if (!axPatchFits(got->patch, static_cast<int64_t>(dump->Nodes.size()), got->count)) {
      force = true;
      return atoms;
    }
    if (!dump->apply(got->patch, got->count)) {
      // Cannot happen after axPatchFits; a tree that is not what the probe has is never kept.
      dump.reset();
      force = true;
      return atoms;
    }
  }
  return classify();
}

base::Result<std::vector<Atom>> AXDriver::classify() {
  if (!nm) nm = LoadNamer(Bundle);
  Classified c = ClassifyWith(*dump, *nm);
  nm->Save();
  pack = MatchPack(Packs, Bundle, Version);
  if (pack && pack->ButtonRemote) {
    atoms = chat_->tarnChat(*this, std::move(c.atoms));
    if (app == "browser") atoms = chat_->browserReading(dump ? &*dump : nullptr, std::move(atoms));
  } else {
    atoms = Apply(pack, std::move(c.atoms));
  }
  if (dump && dump->Locked) {
    pushed = false;
    buttons.reset();
    Atom locked = plainTextAtom("status", kLockedText);
    locked.Attrs["state"] = "locked";
    atoms = {std::move(locked)};
    return atoms;
  }
  pushed = false;
  if (dump && dump->Nodes.empty() && app != "browser") atoms = {axFrontAtom(kOffscreenText, "offscreen")};
  return atoms;
}

base::Result<std::vector<Atom>> AXDriver::Scan() {
  sameFrame = false;
  if (std::string only = getenv("KELVANE_ONLY_BUNDLE"); !only.empty() && only == Bundle) {
    pushed = false;
    if (!chat_->windowAllowed(*this)) return base::fail(base::refusedError());
    return std::vector<Atom>{plainTextAtom("windowPreview", kPictureOnlyText),
                             plainTextAtom("status", kPictureOnlyStatusText)};
  }
  if (app == "grokweb" && !chat_->isolatedSafari(*this)) {
    pushed = false;
    return base::fail(base::refusedError());
  }

  auto scanned = scanNative();
  std::optional<base::Error> err;
  std::vector<Atom> out;
  if (scanned) out = std::move(*scanned);
  else err = std::move(scanned.error());

  if (app == "grokweb" && !err) {
    if (!dump || dump->Nodes.empty()) {
      sameFrame = false;
      pushed = false;
      return chat_->grokLanding(*this);
    }
    if (grokScope.empty()) {
      dump.reset();
      sameFrame = false;
      pushed = false;
      return base::fail(base::refusedError());
    }
    grokOpenRev.clear();
  }
  if (chat_->pinnedChat(*this)) {
    sameFrame = false;
    pushed = false;
    out = chat_->scopedChat(*this, std::move(out), err ? &*err : nullptr);
    err.reset();
  } else if (chat_->pinnedBrowser(*this)) {
    sameFrame = false;
    pushed = false;
    out = chat_->pinnedReading(*this, std::move(out), err ? &*err : nullptr);
    err.reset();
  } else if (!err && app == "browser") {
    Atom nav;
    nav.Name = "navigate";
    nav.Kind = "fill";
    nav.ref = -1;
    nav.Attrs = {{"risk", "confirm"}, {"role", "URL"}, {"rev", buttonID({Bundle, "navigate"})}};
    out.push_back(std::move(nav));
  }
  if (err) return base::fail(std::move(*err));
  if (chat_->windowAllowed(*this)) out.push_back(plainTextAtom("windowPreview", kWindowPreviewText));
  if (chatApp())
    for (Atom& a : out)
      if (a.Name == "draft" && a.Kind == "fill" && !attrValue(a.Attrs, "rev").empty() &&
          !attrValue(a.Attrs, "context").empty() && !a.Attrs.contains("disabled"))
        a.Attrs["submit"] = "1";
  return out;
}

bool wantsFullScan(const std::string& app, const std::string& name, const std::string& verb) {
  auto in = [](std::string_view w, std::initializer_list<std::string_view> set) {
    return std::find(set.begin(), set.end(), w) != set.end();
  };
  if (name == "draft" && in(verb, {"submit", "set", "attach"})) return true;
  if (in(name, {"stop", "sendQueue", "sendNow"})) return true;
  if (verb == "open" && name == "threads" && isChatApp(app)) return true;
  if (app == "codex" && verb == "open") return true;
  return app == "codex" && in(name, {"model", "question", "questionSend", "questionSkip", "questionText"});
}

bool AXDriver::fullScanBefore(const std::string& name, const JobAction& job) {
  return wantsFullScan(app, name, job.Verb) && !isLightweightAction(name, job);
}

bool AXDriver::versionedItem(const Atom& atom, const Item& item) {
  if (app != "browser" || atom.Name != "messages" || atom.Kind != "list" || item.Group != "链接") return false;
  return !attrValue(item.Attrs, "action").empty() && !attrValue(item.Attrs, "version").empty();
}

bool AXDriver::isLightweightAction(const std::string& name, const JobAction& job) {
  if (!dump) return false;
  if (name == "threads" && chat_->isGravityPaneOpen(*this, job)) return true;
  if (job.Verb == "open" && name == "threads") {
    const Atom* list = nullptr;
    for (const Atom& a : atoms)
      if (a.Name == "threads" && a.Kind == "list") {
        list = &a;
        break;
      }
    if (!list) return false;
    const Item* item = nullptr;
    if (auto k = parseItemIndex(job.Arg, list->Items.size()); k && (job.Item.empty() || list->Items[*k].Text == job.Item))
      item = &list->Items[*k];
    if (!item) {
      if (job.Item.empty()) return false;
      for (const Item& it : list->Items) {
        if (it.Text != job.Item) continue;
        if (item) return false;  // two rows with that text
        item = &it;
      }
      if (!item) return false;
    }
    return attrValue(item->Attrs, "on") == "1";
  }
  if (job.Verb == "pick") {
    for (const Atom& a : atoms) {
      if (a.Name != name || a.Kind != "pick") continue;
      auto k = parseItemIndex(job.Arg, a.Items.size());
      if (!k) return false;
      const Item& it = a.Items[*k];
      if (!job.Item.empty() && it.Text != job.Item) return false;
      return it.Text == a.Value;
    }
  }
  return false;
}

}  // namespace capture
