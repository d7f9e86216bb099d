#include "apps/browser_pages.h"

#include <boost/url/parse.hpp>

#include <cmath>
#include <map>
#include <set>
#include <thread>

#include "apps/chat_labels.h"
#include "base/digest.h"
#include "base/utf8.h"
#include "capture/ax_driver.h"
#include "capture/browser.h"
#include "capture/chat_hooks.h"
#include "capture/controls.h"
#include "capture/probe.h"

namespace apps {

using capture::Atom;
using capture::Dump;
using capture::Item;
using capture::Node;

namespace {

// Non-ASCII bytes percent-encoded for the parser only.
std::string pageParseForm(std::string_view address) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : address) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::optional<std::string> normalDestination(std::string_view address) {
  if (!capture::validateBrowserURL(address)) return std::nullopt;
  std::string form = pageParseForm(address);
  auto u = boost::urls::parse_uri(form);
  if (!u) return std::nullopt;
  std::string out(u->scheme());
  out += "://";
  out += base::utf8::lower(u->encoded_host_and_port());
  out += u->encoded_path().empty() ? std::string_view("/") : std::string_view(u->encoded_path());
  if (u->has_query()) {
    out += '?';
    out += u->encoded_query();
  }
  if (u->has_fragment()) {
    out += '#';
    out += u->encoded_fragment();
  }
  return out;
}

const Node* nearestWebArea(const Node& n) {
  for (const Node* p = &n; p; p = p->parent)
    if (p->Role == "AXWebArea") return p;
  return nullptr;
}

bool inputRole(std::string_view role) {
  return role == "AXButton" || role == "AXComboBox" || role == "AXTextArea" || role == "AXTextField" ||
         role == "AXPasswordField";
}

const Node& readingWrapper(const Node& n) {
  const Node* p = n.parent;
  if (p && p->kids.size() == 1 && (p->Role == "AXLink" || p->Subrole == "AXCodeStyleGroup")) return *p;
  return n;
}

bool hasAny(std::u32string_view set, char32_t c) { return set.find(c) != std::u32string_view::npos; }

Atom statusAtom(std::string_view text) { return capture::plainTextAtom("readingStatus", text); }

std::vector<Atom> withStatus(std::vector<Atom> atoms, std::string_view text) {
  atoms.push_back(statusAtom(text));
  return atoms;
}

}  // namespace

bool sameDestination(std::string_view a, std::string_view b) {
  auto na = normalDestination(a), nb = normalDestination(b);
  return na && nb && *na == *nb;
}

std::string browserHost(std::string_view address, bool withPort) {
  if (!capture::validateBrowserURL(address)) return {};
  std::string form = pageParseForm(address);
  auto u = boost::urls::parse_uri(form);
  if (!u) return {};
  return std::string(withPort ? u->encoded_host_and_port() : u->encoded_host());
}

bool sameReadingLine(const Node& prev, const Node& cur) {
  const Node& wp = readingWrapper(prev);
  const Node& wc = readingWrapper(cur);
  if (!wp.parent || wp.parent != wc.parent || wp.parent->Role != "AXGroup") return false;
  if (wc.i != prev.i + 1) return false;
  if (prev.Frame.size() != 4 || cur.Frame.size() != 4) return false;
  const auto& p = prev.Frame;
  const auto& c = cur.Frame;
  if (std::fabs(p[1] - c[1]) > 2) return false;
  if (std::fabs(c[0] - (p[0] + p[2])) <= 3) return true;
  return c[3] > 1.5 * p[3] && c[0] <= p[0] && c[0] + c[2] >= p[0] + p[2];
}

std::string joinReadingText(std::string_view a, std::string_view b) {
  std::u32string ra = base::utf8::runes(a), rb = base::utf8::runes(b);
  bool direct = false;
  if (!rb.empty() && hasAny(U",.!?:;，。！？：；、)]）", rb.front())) direct = true;
  if (!ra.empty() && hasAny(U"([（", ra.back())) direct = true;
  if (!ra.empty() && !rb.empty() && base::utf8::isHan(ra.back()) && base::utf8::isHan(rb.front())) direct = true;
  std::string out(a);
  if (!direct) out += ' ';
  out += b;
  return out;
}

std::vector<Atom> browserReading(const Dump* tree, std::vector<Atom> atoms) {
  if (!tree) return {statusAtom(capture::kNoBrowserWindowText)};
  if (tree->Nodes.empty()) {
    if (!tree->WindowScope.empty()) return {statusAtom(kScopedNoPageText)};
    Atom front;
    front.Name = "front";
    front.Kind = "press";
    front.Value = "将浏览器调到前台";
    front.ref = -1;
    front.Attrs = {{"from", "app"}, {"state", "offscreen"}};
    return {statusAtom(kNoPageWindowFrontText), std::move(front)};
  }
  const Node* page = nullptr;
  for (const Node& n : tree->Nodes) {
    if (n.Role != "AXWebArea" || collapsed(n)) continue;
    if (n.parent && nearestWebArea(*n.parent)) continue;
    if (page) return withStatus(std::move(atoms), kManyPagesText);
    page = &n;
  }
  if (!page) return withStatus(std::move(atoms), kNoVisiblePageText);

  const std::vector<Atom> original = atoms;
  Atom list;
  list.Name = "messages";
  list.Kind = "list";
  list.ref = -1;
  list.Attrs = {{"disabled", "1"}, {"role", "document"}};
  std::map<int, size_t> linkPresses;  // node index -> atom
  bool pageValid = capture::validateBrowserURL(page->Destination).has_value();
  if (pageValid) {
    list.Attrs["site"] = browserHost(page->Destination, true);
    list.Attrs["context"] = capture::buttonID({page->Destination, tree->WindowScope});
    for (size_t k = 0; k < atoms.size(); ++k) {
      const Atom& a = atoms[k];
      if (a.Kind == "press" && !capture::attrValue(a.Attrs, "rev").empty() &&
          capture::attrValue(a.Attrs, "disabled").empty() && capture::attrValue(a.Attrs, "role") == "AXLink")
        linkPresses.emplace(a.ref, k);
    }
  }
  std::set<std::string> names;
  for (const Atom& a : atoms) names.insert(a.Name);

  size_t total = 0;
  const Node* prevText = nullptr;
  for (const Node& n : tree->Nodes) {
    if (n.Role != "AXStaticText" || collapsed(n) || nearestWebArea(n) != page) continue;
    bool excluded = false;
    const Node* link = nullptr;
    bool heading = false;
    bool outerHeading = false;  // the outermost link or heading ancestor is a heading
    for (const Node* p = n.parent; p && p != page; p = p->parent) {
      if (inputRole(p->Role) || collapsed(*p) || p->Subrole == "AXSecureTextField") {
        excluded = true;
        break;
      }
      if (p->Role == "AXLink") {
        link = p;
        outerHeading = false;
      } else if (p->Role == "AXHeading") {
        heading = true;
        outerHeading = true;
      }
    }
    if (excluded) continue;
    std::string text(base::utf8::trimSpace(n.text()));
    if (text.empty()) continue;
    total += text.size();
    if (total > kReadingMaxBytes || list.Items.size() >= kReadingMaxRows) {
      Item cut;
      cut.Text = kReadingCutText;
      cut.Group = "阅读范围";
      cut.ref = -1;
      list.Items.push_back(std::move(cut));
      break;
    }
    Item row;
    row.Text = text;
    row.ref = -1;
    row.Group = link ? "链接" : heading ? "标题" : "正文";
    bool followable = false;
    if (link) {
      auto press = linkPresses.find(link->i);
      if (press != linkPresses.end() && !link->Disabled && capture::validateBrowserURL(link->Destination) &&
          !sameDestination(link->Destination, page->Destination)) {
        Atom& a = atoms[press->second];
        if (a.Name.find_first_of("_ /") != std::string::npos) {
          std::string renamed = "link-" + capture::buttonID({a.Name});
          while (names.contains(renamed)) renamed += "-";
          names.insert(renamed);
          a.Name = renamed;
        }
        a.Attrs["readingLink"] = "1";
        row.Attrs["action"] = a.Name;
        row.Attrs["version"] = std::string(capture::attrValue(a.Attrs, "rev"));
        row.Attrs["site"] = browserHost(link->Destination, false);
        followable = true;
      }
    }
    if (followable || ((link || heading) && outerHeading)) {
      list.Items.push_back(std::move(row));
      prevText = nullptr;
      continue;
    }
    if (prevText && !list.Items.empty() && sameReadingLine(*prevText, n)) {
      Item& last = list.Items.back();
      last.Text = joinReadingText(last.Text, text);
      last.Group = "正文";
    } else {
      list.Items.push_back(std::move(row));
    }
    prevText = &n;
  }
  if (list.Items.empty()) return withStatus(std::move(atoms), kNoReadableTextText);
  for (const Atom& a : original)
    if (a.Name == "messages") return original;
  atoms.push_back(std::move(list));
  return atoms;
}

std::vector<Atom> pinnedReading(capture::AXDriver& d, std::vector<Atom> atoms, const base::Error* scanErr) {
  const Atom* list = nullptr;
  if (!scanErr && d.chat().windowAllowed(d) && d.dump && !d.dump->WindowScope.empty()) {
    for (const Atom& a : atoms) {
      if (a.Name != "messages") continue;
      if (a.Kind == "list" && capture::attrValue(a.Attrs, "role") == "document") list = &a;
      break;
    }
  }
  if (!list) return {statusAtom(capture::kReadingUnavailableText)};
  std::map<std::string, std::string> versions;
  for (const Item& it : list->Items) {
    if (it.Group != "链接" || capture::attrValue(it.Attrs, "site").empty()) continue;
    versions[std::string(capture::attrValue(it.Attrs, "action"))] = std::string(capture::attrValue(it.Attrs, "version"));
  }
  std::vector<Atom> out{*list};
  for (const Atom& a : atoms) {
    if (a.Kind != "press" || a.Name.empty() || capture::attrValue(a.Attrs, "role") != "AXLink" ||
        !capture::attrValue(a.Attrs, "disabled").empty() || capture::attrValue(a.Attrs, "readingLink") != "1")
      continue;
    auto v = versions.find(a.Name);
    if (v == versions.end() || v->second.empty() || v->second != capture::attrValue(a.Attrs, "rev")) continue;
    out.push_back(a);
  }
  return out;
}

}  // namespace apps

namespace apps {

bool confirmWindowLocation(capture::AXDriver& d, std::string_view target, std::optional<base::SteadyTime> deadline,
                           std::string_view windowScope, const LocationProbe& probe) {
  base::SteadyTime end = d.clock().steady() + std::chrono::milliseconds(2500);
  if (deadline && *deadline < end) end = *deadline;
  base::json::Object req;
  req.emplace("op", "document");
  req.emplace("bundle", d.Bundle);
  if (!windowScope.empty()) req.emplace("windowScope", windowScope);
  bool seen = false;
  while (!seen && d.clock().steady() < end) {
    base::Result<std::string> answer = base::fail("no probe");
    if (probe.ask) {
      answer = probe.ask(req);
    } else if (auto r = capture::probeAt(d.Probe, d.Bundle).call(req)) {
      answer = std::move(*r);
    }
    if (answer) {
      auto v = base::json::parse(*answer);
      if (v && v->is_object()) {
        auto url = base::json::getString(v->as_object(), "URL");
        seen = url && sameDestination(target, *url);
      }
    }
    if (seen) break;
    if (probe.wait)
      probe.wait(std::chrono::milliseconds(120));
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(120));
  }
  d.force = true;
  return seen;
}

}  // namespace apps

namespace apps {

std::vector<Atom> grokLanding(capture::AXDriver& d) {
  d.buttons.reset();
  d.grokScope.clear();
  if (d.grokOpenRev.empty()) d.grokOpenRev = capture::buttonID({d.Bundle, "openGrok", base::randomToken()});
  Atom status = capture::plainTextAtom("status", kGrokLandingText);
  Atom open;
  open.Name = "openGrok";
  open.Kind = "press";
  open.Value = "在 Safari 打开 " + std::string(kGrokHost);
  open.ref = -1;
  open.Attrs = {{"risk", "confirm"}, {"rev", d.grokOpenRev}};
  return {std::move(status), std::move(open)};
}

base::Result<void> openGrok(capture::AXDriver& d, const std::string& verb, const std::string& arg,
                            capture::BrowserOpener& opener) {
  if (!d.chat().isolatedSafari(d) || !d.grokScope.empty() || verb != "press" || !arg.empty())
    return base::fail(base::refusedError());
  d.grokOpenRev.clear();
  d.force = true;
  d.warmUntil = d.clock().steady() + std::chrono::seconds(9);
  return capture::openBrowserURL(opener, d.Bundle, kGrokHome);
}

}  // namespace apps
