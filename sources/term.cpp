// The terminal source: pane listing, the current pane's capture and scrolled history, its
// atoms, the target checks and the actions of the phone.
#include "sources/term.h"

#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <utility>

#include "base/digest.h"
#include "base/env.h"
#include "base/format.h"
#include "base/utf8.h"
#include "capture/controls.h"
#include "sources/files.h"
#include "sources/files_project.h"
#include "sources/state_words.h"
#include "sources/term_pty.h"

namespace sources {
namespace {

using std::chrono::nanoseconds;

const RE2& keyRe() {
  static const RE2 re(
      "^(?:[CMS]-)*(?:Enter|Escape|Tab|BTab|BSpace|Space|Up|Down|Left|Right|Home|End|PPage|NPage|PageUp|PageDown|"
      "PgUp|PgDn|IC|DC|Insert|Delete|F[1-9]|F1[0-2]|[!-~])$");
  return re;
}

const RE2& nonceRe() {
  static const RE2 re("^[a-z0-9]{6,48}$");
  return re;
}

const RE2& projectLabelRe() {
  static const RE2 re("^kelvane-[a-f0-9]{32}$");
  return re;
}

// The first executable named name on the search path; empty when none.
std::string lookPath(const std::string& name) {
  std::string path = base::env::get("PATH");
  size_t at = 0;
  while (at <= path.size()) {
    size_t colon = path.find(':', at);
    std::string dir = path.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
    std::string cand = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (::access(cand.c_str(), X_OK) == 0) return cand;
    if (colon == std::string::npos) break;
    at = colon + 1;
  }
  return {};
}

std::string freshToken() { return base::randomToken(); }

std::optional<int> decimal(std::string_view s) {
  if (s.empty() || s.size() > 9) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// "<cols>x<rows>" within the bounds.
std::optional<std::pair<int, int>> sizeText(std::string_view s) {
  size_t x = s.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  auto w = decimal(s.substr(0, x)), h = decimal(s.substr(x + 1));
  if (!w || !h || *w < kColsMin || *w > kColsMax || *h < kRowsMin || *h > kRowsMax) return std::nullopt;
  return std::pair{*w, *h};
}

bool sameCap(const termCap& a, const termCap& b) {
  return a.CX == b.CX && a.CY == b.CY && a.Show == b.Show && a.Alt == b.Alt && a.HSize == b.HSize &&
         a.Lines == b.Lines;
}

capture::Atom atomOf(std::string name, std::string kind, std::string value = {}) {
  capture::Atom a;
  a.Name = std::move(name);
  a.Kind = std::move(kind);
  a.Value = std::move(value);
  a.ref = -1;
  return a;
}

std::string bareID(const std::string& id) { return id.starts_with('%') ? id.substr(1) : id; }

}  // namespace

// ---- pure pieces ----

bool keyName(std::string_view name) { return RE2::FullMatch(re2::StringPiece(name.data(), name.size()), keyRe()); }

std::vector<termOp> termOps(std::string_view text) {
  std::vector<termOp> ops;
  std::string lit;
  auto flushText = [&] {
    if (lit.empty()) return;
    bool paste = lit.find('\n') != std::string::npos || lit.find('\t') != std::string::npos || lit.size() > kPasteOverBytes;
    ops.push_back({paste, std::move(lit), {}});
    lit.clear();
  };
  auto key = [&](std::string k) {
    flushText();
    ops.push_back({false, {}, std::move(k)});
  };
  static constexpr const char* kHigh[] = {"C-\\", "C-]", "C-^", "C-_"};
  base::utf8::forEach(text, [&](char32_t cp, std::string_view raw, bool) {
    if (cp == 13) {
      key("Enter");
    } else if (cp == 10 || cp == 9) {
      lit += raw;
    } else if (cp == 27) {
      key("Escape");
    } else if (cp == 127) {
      key("BSpace");
    } else if (cp == 0) {
      key("C-Space");
    } else if (cp >= 1 && cp <= 26) {
      key(std::string("C-") + static_cast<char>(cp + 96));
    } else if (cp >= 28 && cp <= 31) {
      key(kHigh[cp - 28]);
    } else {
      lit += raw;
    }
  });
  flushText();
  return ops;
}

int anchor(const std::vector<std::string>& old, const std::vector<std::string>& now) {
  auto k = static_cast<ptrdiff_t>(std::min(kAnchorLines, old.size()));
  if (k == 0) return -1;
  for (auto i = static_cast<ptrdiff_t>(now.size()) - 1; i >= k - 1; --i)
    if (std::equal(old.end() - k, old.end(), now.begin() + (i + 1 - k)))
      return static_cast<int>(static_cast<ptrdiff_t>(now.size()) - i - 1);
  return -1;
}

std::string tildePathOf(const std::string& pathIn, const std::string& home) {
  std::string path = pathIn;
  if (!home.empty() && (path == home || path.starts_with(home + "/"))) path = "~" + path.substr(home.size());
  std::vector<std::string> parts;
  size_t at = 0;
  for (;;) {
    size_t sl = path.find('/', at);
    parts.push_back(path.substr(at, sl == std::string::npos ? std::string::npos : sl - at));
    if (sl == std::string::npos) break;
    at = sl + 1;
  }
  if (parts.size() <= 4) return path;
  return parts[0] + "/…/" + parts[parts.size() - 2] + "/" + parts.back();
}

std::string tmuxSessionName(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '.', '_');
  std::replace(out.begin(), out.end(), ':', '_');
  return out;
}

std::optional<std::pair<int, int>> initialTermSize(const std::string& arg, const termCap* cap) {
  if (!arg.empty()) return sizeText(arg);
  if (cap && cap->W >= kColsMin && cap->W <= kColsMax && cap->H >= kRowsMin && cap->H <= kRowsMax)
    return std::pair{cap->W, cap->H};
  return std::pair{kNewColsDefault, kNewRowsDefault};
}

// ---- the source ----

TermDriver::TermDriver(const std::string& filter_, termOptions o)
    : filter(filter_), clock(o.clock ? *o.clock : base::Clock::system()), home(userHome()) {
  std::string socket = base::env::get("ORVIK_TMUX_SOCKET");
  std::string startDir = base::env::get("KELVANE_TERM_DIRECTORY");
  if (o.backend) {
    b = std::move(o.backend);
    kind = o.kind;
  } else {
    std::string tmux = lookPath("tmux");
    if (tmux.empty() || !base::env::get("ORVIK_TERM_PTY").empty()) {
      b = std::make_unique<ptyBackend>(clock);
      kind = "pty";
    } else {
      b = std::make_unique<tmuxBackend>(tmux, socket, o.probe, startDir.empty() ? home : startDir);
      kind = "tmux";
    }
  }
  if (kind == "tmux") sockArgs = tmuxSocketArgs(socket);
  feed.enabled = kind == "tmux" && base::env::get("KELVANE_TERM_STREAM") == "1";
  project = kind == "tmux" ? capture::buttonID({"tmux", socket, startDir, filter}) : freshToken();
  if (base::env::get("KELVANE_CHECK_PROJECT") == "1") {
    directory = startDir;
    rootID = fileProjectAt(directory, directory);
    projectSession = base::env::get("KELVANE_PROJECT_SESSION");
    if (kind == "pty") project = freshToken();
  }
}

std::unique_ptr<TermDriver> NewTermDriver(const std::string& filter, termOptions o) {
  return std::make_unique<TermDriver>(filter, std::move(o));
}

std::string TermDriver::identityOf(const termPane& p) const {
  return capture::buttonID({project, p.ID, p.Session, p.instance});
}

std::string TermDriver::freshTicket() const { return base::sha256Hex(freshToken()).substr(0, kTicketChars); }

const termPane* TermDriver::find(const std::string& id) const {
  for (const auto& p : panes)
    if (p.ID == id) return &p;
  return nullptr;
}

bool TermDriver::sameRoot() const {
  if (directory.empty()) return true;
  return !rootID.empty() && fileProjectAt(directory, directory) == rootID;
}

std::string TermDriver::ownState(const std::map<std::string, capture::Atom>& atoms_) { return terminalState(atoms_); }

base::Result<std::vector<capture::Atom>> TermDriver::Scan() { return scanNow(true); }

base::Result<std::vector<capture::Atom>> TermDriver::scanNow(bool outward) {
  // The scan before returned through Scan the atoms built last; an action's own scan returns
  // nothing to the caller of Scan, so the next one says nothing is the same.
  bool before = returnedAtoms;
  bool lend = outward && std::exchange(lendNext, false);
  returnedAtoms = sameAll = false;
  same.clear();
  if (lent) {  // handed over and not given back
    lent.reset();
    atoms.reset();
    before = false;
  }
  if (!sameRoot()) {
    capture::Atom st = atomOf("status", "text", std::string(kMovedStatusText));
    st.Attrs = {{"state", "offline"}, {"reason", "projectMissing"}};
    return std::vector<capture::Atom>{st};
  }
  base::SysTime now = clock.now();
  if (!atoms || now - listAt >= kListEvery) list(now);
  if (watching(now) && !cur.empty() && (!cap || force || now - capAt >= gap(now))) capture(now);
  if (dirty || !atoms) {
    std::optional<std::vector<capture::Atom>> old = std::move(atoms);
    atoms = build(now, old ? &*old : nullptr);
    dirty = false;
    if (!before) same.clear();
  } else {
    sameAll = before;
  }
  returnedAtoms = outward;
  if (!lend) return *atoms;
  lent.emplace();
  for (const auto& a : *atoms) lent->push_back(a.Name);
  std::vector<capture::Atom> out = std::move(*atoms);
  atoms.emplace();
  return out;
}

void TermDriver::scanDone(std::map<std::string, capture::Atom>&& lentAtoms) {
  if (!lent) return;
  std::vector<capture::Atom> back;
  back.reserve(lent->size());
  for (const auto& name : *lent) {
    auto it = lentAtoms.find(name);
    if (it == lentAtoms.end()) return;  // built again at the next scan
    back.push_back(std::move(it->second));
    lentAtoms.erase(it);
  }
  lent.reset();
  atoms = std::move(back);
}

nanoseconds TermDriver::gap(base::SysTime now) const {
  if (feed.enabled && feed.pending) return kGapPending;
  if (now - flood < kFloodFor) return kGapFlood;
  if (now - acted < kActedFor) return kGapActed;
  if (now - changed >= kQuietAfter) return kGapQuiet;
  return kGapDefault;
}

void TermDriver::show(const std::string& id) {
  resetFeed();
  cur = id;
  cap.reset();
  hist.clear();
  ++histGen;
  dirty = true;
  force = !id.empty();
}

void TermDriver::list(base::SysTime now) {
  listAt = now;
  auto got = b->List();
  if (!got) {
    if (got.error().text() != why) {
      why = got.error().text();
      dirty = true;
    }
    return;
  }
  if (!why.empty()) {
    why.clear();
    dirty = true;
  }
  std::string want = tmuxSessionName(filter);
  std::vector<termPane> next;
  for (auto& p : *got)
    if (want.empty() || p.Session.find(want) != std::string::npos) next.push_back(std::move(p));
  std::stable_sort(next.begin(), next.end(), [](const termPane& a, const termPane& c) {
    if (a.Session != c.Session) return a.Session < c.Session;
    if (a.Win != c.Win) return a.Win < c.Win;
    return a.Idx < c.Idx;
  });
  if (!cur.empty())
    if (const termPane* old = find(cur)) {
      std::string was = identityOf(*old);
      for (const auto& p : next)
        if (p.ID == cur && identityOf(p) != was) {
          show(cur);
          break;
        }
    }
  panes = std::move(next);
  pruneFits();
  for (auto it = inputStates.begin(); it != inputStates.end();) {
    const termPane* p = find(it->first);
    if (!p || p->Dead || identityOf(*p) != it->second.context)
      it = inputStates.erase(it);
    else
      ++it;
  }
  std::string sig;
  for (const auto& p : panes) {
    bool running = p.Activity != base::SysTime{} && now - p.Activity < kRunningFor;
    sig += base::format("%s|%s|%d|%s|%d|%s|%s|%dx%d|%s|%s\n", p.ID, p.Session, p.Win, p.WinName, p.Idx, p.Cmd, p.Path,
                        p.W, p.H, running ? "running" : "idle", hhmm2(p.Activity, now));
  }
  if (sig != listSig) {
    listSig = std::move(sig);
    dirty = true;
  }
  if (!cur.empty() && !find(cur)) show("");
  if (cur.empty() && !panes.empty()) {
    const termPane* pick = &panes[0];
    auto both = [](const termPane& p) { return p.WinActive && p.Active; };
    for (const auto& p : panes) {
      if (p.Activity > pick->Activity || (p.Activity == pick->Activity && both(p) && !both(*pick))) pick = &p;
    }
    show(pick->ID);
    checkAccess();
  }
}

void TermDriver::checkAccess() {
  if (!feed.enabled || base::env::get("KELVANE_CHECK_PROJECT") != "1") return;
  if (auto* t = dynamic_cast<tmuxBackend*>(b.get())) feed.warning = t->access(cur);
}

void TermDriver::capture(base::SysTime now) {
  int want = cap ? std::max(kHistMinLines, cap->H) : kHistFirstLines;
  auto got = b->Capture(cur, want);
  capAt = now;
  force = false;
  if (!got) {
    listAt = {};
    return;
  }
  if (feed.enabled) {
    if (publish(*got, now)) {
      cap = std::move(*got);
      dirty = true;
      changed = now;
    }
    return;
  }
  if (cap) {
    if (cap->W != got->W || cap->H != got->H) {
      cap.reset();
      hist.clear();
      ++histGen;
      got = b->Capture(cur, kHistFirstLines);
      if (!got) {
        listAt = {};
        return;
      }
    } else if (!cap->Alt && !got->Alt) {
      scrolled(*cap, *got, now);
    }
  }
  if (!cap) {
    auto first = std::find_if(got->Above.begin(), got->Above.end(), [](const std::string& l) { return !l.empty(); });
    hist.assign(first, got->Above.end());
    ++histGen;
  }
  if (cap && sameCap(*cap, *got)) {
    cap = std::move(*got);
    return;
  }
  changed = now;
  dirty = true;
  cap = std::move(*got);
}

void TermDriver::scrolled(const termCap& old, const termCap& now, base::SysTime at) {
  int n = now.HSize - old.HSize;
  if (n < 0) {
    if (now.HSize == 0) {
      hist.clear();
      ++histGen;
      return;
    }
    n = anchor(old.Above, now.Above);
  }
  if (n > 0 && static_cast<size_t>(n) <= now.Above.size()) {
    hist.insert(hist.end(), now.Above.end() - n, now.Above.end());
  } else if (n != 0) {
    std::string said = n > 0 ? base::format(kFloodText, n) : std::string(kFloodSomeText);
    hist.push_back("\x1b[2m" + said + "\x1b[0m");
    flood = at;
  }
  if (hist.size() > kHistMaxLines) hist.erase(hist.begin(), hist.end() - kHistKeepLines);
}

std::string TermDriver::tildePath(const std::string& path) const { return tildePathOf(path, home); }

std::string TermDriver::summary(base::SysTime now) const {
  if (!why.empty()) return "读不到 tmux：" + base::utf8::truncate(why, kWhyChars);
  if (panes.empty()) return "没有会话";
  std::set<std::string> sessions;
  int running = 0;
  for (const auto& p : panes) {
    sessions.insert(p.Session);
    if (p.Activity != base::SysTime{} && now - p.Activity < kRunningFor) ++running;
  }
  std::string out = base::format("%d 个会话", sessions.size());
  if (running > 0) out += base::format(" · %d 个在跑", running);
  return out;
}

void TermDriver::bindPanes(capture::Atom& list) const {
  std::vector<std::string> parts{project};
  for (size_t i = 0; i < panes.size(); ++i) {
    std::string id = identityOf(panes[i]);
    if (i < list.Items.size()) list.Items[i].Attrs["context"] = id;
    parts.push_back(std::move(id));
  }
  list.Attrs["from"] = kind;
  list.Attrs["rev"] = capture::buttonID(parts);
}

std::vector<capture::Atom> TermDriver::build(base::SysTime now, std::vector<capture::Atom>* before) {
  std::map<std::pair<std::string, int>, int> perWindow;
  for (const auto& p : panes) ++perWindow[{p.Session, p.Win}];
  capture::Atom list = atomOf("panes", "list");
  for (const auto& p : panes) {
    capture::Item it;
    it.Text = base::format("%d: %s", p.Win, p.WinName);
    if (perWindow[{p.Session, p.Win}] > 1) it.Text += base::format(" · 窗格 %d", p.Idx);
    it.Group = p.Session;
    bool running = p.Activity != base::SysTime{} && now - p.Activity < kRunningFor;
    it.Attrs = {{"state", running ? "running" : "idle"},
                {"cmd", p.Cmd},
                {"path", tildePath(p.Path)},
                {"size", base::format("%d×%d", p.W, p.H)},
                {"time", hhmm2(p.Activity, now)}};
    if (p.ID == cur) it.Attrs["on"] = "✓";
    it.ref = -1;
    list.Items.push_back(std::move(it));
  }
  bindPanes(list);
  std::vector<capture::Atom> out;
  out.push_back(std::move(list));
  capture::Attrs from{{"from", kind}};
  capture::Atom status = atomOf("status", "text", summary(now));
  status.Attrs = from;
  out.push_back(std::move(status));
  capture::Atom nw = atomOf("new", "press", "新终端");
  nw.Attrs = {{"initialSize", "1"}, {"from", kind}, {"rev", project}};
  out.push_back(std::move(nw));
  const termPane* p = find(cur);
  if (p && feed.enabled) {
    capture::Atom w = atomOf("watch", "fill");
    w.Attrs = {{"ring", "1"}, {"rev", identityOf(*p)}, {"context", identityOf(*p)}};
    out.push_back(std::move(w));
    if (!feed.warning.empty()) out.push_back(atomOf("access", "text", feed.warning));
  }
  if (!p || !cap) return out;
  std::string id = bareID(p->ID), ident = identityOf(*p);
  capture::Atom screen = atomOf("screen." + id, "term");
  // The live feed's pages are built from hist itself.
  size_t histCount = cap->Alt ? 0 : hist.size();
  if (!feed.enabled)
    for (size_t i = 0; i < histCount; ++i) {
      capture::Item it;
      it.Text = hist[i];
      it.ref = -1;
      screen.Items.push_back(std::move(it));
    }
  size_t last = 0;
  for (size_t i = 0; i < cap->Lines.size(); ++i)
    if (!cap->Lines[i].empty()) last = i + 1;
  size_t shown = std::min(cap->Lines.size(), std::max(last, static_cast<size_t>(std::max(cap->CY, 0)) + 1));
  for (size_t i = 0; i < shown; ++i) {
    capture::Item it;
    it.Text = cap->Lines[i];
    it.ref = -1;
    screen.Items.push_back(std::move(it));
  }
  screen.Attrs = {{"from", kind},
                  {"rows", std::to_string(cap->H)},
                  {"cols", std::to_string(cap->W)},
                  {"history", std::to_string(histCount)},
                  {"context", ident},
                  {"rev", ident}};
  if (cap->Alt) screen.Attrs["alt"] = "1";
  if (feed.enabled) {
    const paneInput& in = inputState(*p);
    screen.Attrs["typeKey"] = in.ticket;
    if (!in.accepted.empty()) {
      std::string typed;
      for (const auto& t : in.accepted) typed += (typed.empty() ? "" : ",") + t;
      screen.Attrs["typed"] = typed;
    }
    rows(out, screen, *cap, before);
  }
  out.push_back(std::move(screen));
  capture::Atom cursor = atomOf("cursor." + id, "text",
                                cap->Show ? base::format("%d %d", static_cast<int64_t>(histCount) + cap->CY, cap->CX) : "");
  cursor.Attrs = from;
  out.push_back(std::move(cursor));
  auto n = inputs.find(p->ID);
  capture::Atom input = atomOf("input." + id, "text", std::to_string(n == inputs.end() ? 0 : n->second));
  input.Attrs = from;
  out.push_back(std::move(input));
  capture::Atom size = atomOf("size." + id, "fill", base::format("%dx%d", cap->W, cap->H));
  size.Attrs = {{"from", kind}, {"rev", ident}};
  if (!canFitPane(p) || fitted(*p)) size.Attrs["disabled"] = "1";
  out.push_back(std::move(size));
  std::string title = base::format("%s · %d: %s", p->Session, p->Win, p->WinName);
  if (!p->Cmd.empty() && p->Cmd != p->WinName) title += " · " + p->Cmd;
  capture::Atom t = atomOf("title", "text", title);
  t.Attrs = from;
  out.push_back(std::move(t));
  return out;
}

// ---- pane fitting ----

std::string TermDriver::cliName(const termPane& p) {
  std::string c = base::utf8::lower(p.Cmd);
  if (size_t sl = c.rfind('/'); sl != std::string::npos) c.erase(0, sl + 1);
  if (c.ends_with(".exe")) c.resize(c.size() - 4);
  return c == "claude" || c == "codex" ? c : std::string();
}

bool TermDriver::canFitPane(const termPane* p) const {
  if (!p || p->attached || p->Dead) return false;
  if (p->Session.starts_with(kSessionPrefix)) return true;
  return !projectSession.empty() && projectSession == p->Session && !directory.empty() && !rootID.empty() &&
         kind == "tmux" && sockArgs.size() == 2 && sockArgs[0] == "-L" && RE2::FullMatch(sockArgs[1], projectLabelRe());
}

bool TermDriver::fitted(const termPane& p) const {
  auto it = fittedCLI.find(p.ID);
  return it != fittedCLI.end() && it->second == identityOf(p) + "/" + cliName(p);
}

base::Result<void> TermDriver::fitPane(const termPane& p, int cols, int rows) {
  const termPane* now = find(p.ID);
  if (p.ID != cur || !now || now->Dead) return base::fail(base::movedError());
  std::string cli = cliName(*now);
  if (!cli.empty() && (fitted(*now) || cols >= now->W))
    return base::fail(base::errorf("%w：保留运行中的终端尺寸", base::refusedError()));
  if (auto r = b->Resize(now->ID, cols, rows); !r) return r;
  if (!cli.empty()) fittedCLI[now->ID] = identityOf(*now) + "/" + cli;
  return {};
}

void TermDriver::pruneFits() {
  for (auto it = fittedCLI.begin(); it != fittedCLI.end();) {
    const termPane* p = find(it->first);
    if (!p || p->Dead || !fitted(*p))
      it = fittedCLI.erase(it);
    else
      ++it;
  }
}

// ---- actions ----

std::string TermDriver::newName() {
  std::set<std::string> taken;
  for (const auto& p : panes) taken.insert(p.Session);
  if (auto all = b->List())
    for (const auto& p : *all) taken.insert(p.Session);
  std::string f = tmuxSessionName(filter);
  std::string prefix(kSessionPrefix);
  if (f.empty() || std::string_view(kSessionPrefix).find(f) != std::string_view::npos)
    prefix = kSessionPrefix;
  else if (!f.starts_with(kSessionPrefix))
    prefix = std::string(kSessionPrefix) + f + "-";
  else
    prefix = f + "-";
  for (int i = 1;; ++i) {
    std::string name = prefix + std::to_string(i);
    if (!taken.contains(name)) return name;
  }
}

const paneInput& TermDriver::inputState(const termPane& p) {
  std::string ctx = identityOf(p);
  auto it = inputStates.find(p.ID);
  if (it != inputStates.end() && it->second.context == ctx) return it->second;
  paneInput in{ctx, freshTicket(), {}};
  return inputStates[p.ID] = std::move(in);
}

base::Result<void> TermDriver::typeOnce(const termPane& p, const std::string& text, const std::string& token) {
  inputState(p);
  paneInput& st = inputStates[p.ID];
  if (!token.empty()) {
    size_t dot = token.find('.');
    bool ok = dot != std::string::npos && token.substr(0, dot) == st.ticket &&
              RE2::FullMatch(token.substr(dot + 1), nonceRe());
    if (!ok) return base::fail(base::errorf("%w：输入凭据已过期，请核对终端输出", base::refusedError()));
  }
  st.ticket = freshTicket();
  dirty = true;
  if (auto r = b->Type(p.ID, text); !r) return r;
  if (!token.empty()) {
    st.accepted.insert(st.accepted.begin(), token);
    if (st.accepted.size() > kAcceptedMax) st.accepted.resize(kAcceptedMax);
  }
  return {};
}

base::Result<void> TermDriver::checkTarget(const capture::Atom& atom, const std::string& arg) {
  if (!sameRoot()) return base::fail(base::movedError());
  auto attr = [&](const capture::Attrs& as, const char* k) {
    auto it = as.find(k);
    return it == as.end() ? std::string() : it->second;
  };
  if (atom.Name == "new") {
    if (attr(atom.Attrs, "rev") != project) return base::fail(base::movedError());
    return {};
  }
  bool isPanes = atom.Name == "panes";
  if (!isPanes && !atom.Name.starts_with("screen.") && !atom.Name.starts_with("size.")) return {};
  list(clock.now());
  if (!why.empty()) return base::fail(base::movedError());
  if (isPanes) {
    auto i = decimal(arg);
    if (!i || static_cast<size_t>(*i) >= atom.Items.size() || static_cast<size_t>(*i) >= panes.size() ||
        identityOf(panes[static_cast<size_t>(*i)]) != attr(atom.Items[static_cast<size_t>(*i)].Attrs, "context"))
      return base::fail(base::movedError());
    return {};
  }
  const termPane* p = find(cur);
  if (!p || p->Dead || identityOf(*p) != attr(atom.Attrs, "rev")) return base::fail(base::movedError());
  return {};
}

base::Result<void> TermDriver::Act(const capture::Atom& atom, const std::string& verb, const std::string& arg) {
  return actInput(atom, verb, arg, "");
}

base::Result<void> TermDriver::actInput(const capture::Atom& atom, const std::string& verb, const std::string& arg,
                                        const std::string& token) {
  if (auto r = checkTarget(atom, arg); !r) return r;
  const std::string& name = atom.Name;
  if (feed.enabled && name == "watch" && verb == "set") return watch(atom, arg);
  if (name == "panes" && verb == "open") {
    auto i = decimal(arg);
    if (!i || static_cast<size_t>(*i) >= panes.size()) return base::fail(base::format("没有第 %s 项", arg));
    std::string id = panes[static_cast<size_t>(*i)].ID;
    if (id != cur) show(id);
    (void)scanNow();
    return {};
  }
  if (name == "new" && verb == "press") {
    std::string session = newName();
    auto size = initialTermSize(arg, cap ? &*cap : nullptr);
    if (!size) return base::fail(base::errorf("%w：终端尺寸不可用", base::refusedError()));
    auto id = b->New(session, size->first, size->second);
    if (!id) return base::fail(id.error());
    listAt = {};
    show(*id);
    checkAccess();
    (void)scanNow();
    return {};
  }
  if (name.starts_with("size.") && verb == "set") {
    std::string rest = name.substr(5);
    const termPane* p = find(kind == "pty" ? rest : "%" + rest);
    if (!p) return base::fail("窗格不在了");
    if (!canFitPane(p))
      return base::fail(base::errorf("%w：%s 不是 orvik 开的会话，改大小会把 Mac 上那个终端里的窗口也改了",
                                     base::refusedError(), p->Session));
    auto size = sizeText(base::utf8::lower(arg));
    if (!size)
      return base::fail(
          base::errorf("%w：大小要写成 列x行（10x3 到 500x300），收到的是 %q", base::refusedError(), arg));
    termPane target = *p;
    if (auto r = fitPane(target, size->first, size->second); !r) return r;
    listAt = {};
    force = true;
    (void)scanNow();
    return {};
  }
  if (name.starts_with("screen.") && (verb == "type" || verb == "key")) {
    const termPane* p = find(cur);
    if (!p || "screen." + bareID(p->ID) != name)
      return base::fail(base::errorf("%w：%s 已经不是正在看的窗格", base::refusedError(), name));
    if (arg.empty()) return base::fail(base::errorf("%w：%s 需要内容", base::refusedError(), verb));
    termPane target = *p;
    if (verb == "key") {
      std::vector<std::string> keys;
      for (auto k : base::utf8::fields(arg)) keys.emplace_back(k);
      for (const auto& k : keys)
        if (!keyName(k)) return base::fail(base::errorf("%w：不认识的键名 %q", base::refusedError(), k));
      if (keys.empty()) return base::fail(base::errorf("%w：%s 需要内容", base::refusedError(), verb));
      if (auto r = b->Keys(target.ID, keys); !r) return r;
    } else {
      if (auto r = typeOnce(target, arg, token); !r) return r;
    }
    ++inputs[target.ID];
    acted = clock.now();
    force = true;
    dirty = true;
    return {};
  }
  return base::fail(base::errorf("%w：终端来源不支持 %s %s", base::refusedError(), verb, name));
}

}  // namespace sources
