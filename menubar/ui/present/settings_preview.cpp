/*
 * Builds the preview section as a JSON tree and runs its "preview." controls against the model and
 * the view state. previewTree and actPreview share the small predicates above them, so a control
 * is checked by the same rule that shows or hides it. Port text and the copied mark live in
 * ViewState, while tickets, audit events and the tunnel switch come from the model. Model calls
 * and the changed callback are what lead to a new tree after an action.
 */
#include "menubar/ui/present/settings_preview.h"

#include <algorithm>
#include <charconv>
#include <ctime>

#include "base/utf8.h"
#include "menubar/ui/present/settings_access.h"

namespace kelvane {

namespace json = base::json;

// A window shared whole is not blocked; only pictureOnly or a crop on the chosen window does that.
bool previewsBlocked(const ModelState& m) {
  const Selection& s = m.shownScope();
  return s.pictureOnly || (s.window && s.window->crop);
}

bool previewPortRowShown(const ModelState& m) {
  return m.running && m.online && !previewsBlocked(m) && m.selection.tunnelEnabled;
}

// While sharing is stopped the toggle shows even if tickets are still listed; m.tunnels counts
// only while running.
PreviewHeader previewHeader(const ModelState& m) {
  if (!m.running) return PreviewHeader::toggle;
  return m.tunnels.empty() ? PreviewHeader::none : PreviewHeader::closeAll;
}

// Only the shown value is forced off. The stored tunnelEnabled stays as it was and shows again
// once the block ends.
bool previewSwitchOn(const ModelState& m) { return !previewsBlocked(m) && m.selection.tunnelEnabled; }

// " +8080 " gives 8080 and "-5" gives -5, while "+-5", "80a" and a lone "+" give nothing.
std::optional<int64_t> parsePortText(std::string_view text) {
  std::string_view t = base::utf8::trimSpace(text);
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  for (char c : t)
    if (c < '0' || c > '9') return std::nullopt;
  // from_chars takes a "-" but never a "+": the sign is put back only for a negative number.
  std::string digits = negative ? "-" + std::string(t) : std::string(t);
  // A value that does not fit makes from_chars report an error: 9223372036854775808 is refused.
  // The sign is parsed with the digits so that -9223372036854775808, whose positive form would
  // overflow, still fits.
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::string tunnelLink(const std::string& address, const std::string& ticket) { return address + "/t/" + ticket + "/"; }

// "paused" is tested first, so such an entry gets the warning tone whatever isBlocked() says.
CraftTone auditTone(const AuditEntry& e) {
  if (e.outcome == "paused") return CraftTone::warn;
  return e.isBlocked() ? CraftTone::bad : CraftTone::good;
}

// The result points into events and holds only until that vector changes. Order is taken over from
// the input, so newest first depends on the caller's list.
std::vector<const AuditEntry*> shownAuditEntries(const std::vector<AuditEntry>& events, AuditCategory filter) {
  std::vector<const AuditEntry*> out;
  for (const auto& e : events) {
    if (out.size() == kAuditRowsShown) break;
    if (filter == AuditCategory::all || e.category() == filter) out.push_back(&e);
  }
  return out;
}

std::string auditTime(base::SysTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  if (!localtime_r(&secs, &local)) return "--:--:--";
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
  return buf;
}

json::Object previewTree(const ModelState& m, const ViewState& v, const DesktopPalette& p) {
  auto header = previewHeader(m);
  json::Array tickets;
  for (const auto& t : m.tunnels) {
    // copiedTicketID is optional; when it is empty no ticket matches and each button keeps its
    // copy title.
    bool copied = v.copiedTicketID == t.ticket;
    tickets.push_back(json::Object{{"ticket", t.ticket},
                                   {"port", ":" + std::to_string(t.port)},
                                   {"device", t.device},
                                   {"copyTitle", copied ? "已复制" : "复制链接"}});
  }
  json::Array log;
  auto shown = shownAuditEntries(m.auditEvents, v.auditFilter);
  for (size_t i = 0; i < shown.size(); ++i) {
    const AuditEntry& e = *shown[i];
    log.push_back(json::Object{{"id", e.id},
                               {"time", auditTime(e.timestamp)},
                               {"app", std::string(e.appLabel())},
                               {"action", std::string(e.actionLabel())},
                               {"pill", statusPillTree(std::string(e.outcomeLabel()), auditTone(e), p)},
                               {"divider", i + 1 < shown.size()}});
  }
  // clearShown looks at the whole log, not the filtered rows, so clearing stays possible when the
  // filter leaves no row.
  return {{"header", header == PreviewHeader::toggle ? "toggle" : header == PreviewHeader::closeAll ? "closeAll" : "none"},
          {"switchOn", previewSwitchOn(m)},
          {"switchEnabled", !previewsBlocked(m)},
          {"portRowShown", previewPortRowShown(m)},
          {"port", v.newTunnelPort},
          {"createEnabled", !m.privacyPaused},
          {"tickets", tickets},
          {"log", log},
          {"clearShown", !m.auditEvents.empty()}};
}

// True means the prefix matched, not that something happened: a control refused by its guard also
// returns true.
bool actPreview(ViewModel& model, ViewState& view, std::string_view control, const json::Value& arg) {
  if (!control.starts_with("preview.")) return false;
  ModelState& m = model.state;
  auto text = [&] { return arg.is_string() ? std::string(arg.as_string()) : std::string(); };
  if (control == "preview.switch") {
    if (previewHeader(m) == PreviewHeader::toggle && !previewsBlocked(m)) {
      // An argument that is not a bool switches previews off.
      m.selection.tunnelEnabled = arg.is_bool() && arg.as_bool();
      model.edited();
    }
  } else if (control == "preview.closeAll") {
    if (previewHeader(m) == PreviewHeader::closeAll) model.closeAllTunnels();
  } else if (control == "preview.port") {
    view.newTunnelPort = text();
    if (model.changed) model.changed();
  } else if (control == "preview.create") {
    if (previewPortRowShown(m) && !m.privacyPaused) {
      // The field keeps its text either way.
      if (auto port = parsePortText(view.newTunnelPort)) {
        model.mintAndCopyTunnel(*port);
      } else {
        m.error = kInvalidPortText;
        model.edited();
      }
    }
  } else if (control == "preview.copy") {
    std::string ticket = text();
    // A ticket that has left the list since the button was drawn is ignored.
    bool listed = std::any_of(m.tunnels.begin(), m.tunnels.end(), [&](const TunnelTicket& t) { return t.ticket == ticket; });
    if (listed) {
      if (view.desktop) view.desktop->copyText(tunnelLink(m.address, ticket));
      view.copiedTicketID = ticket;
      // Copies at 0 s and 1 s get numbers 1 and 2. The first timer, at 1.8 s, finds 2 and leaves
      // the mark; the second clears it at 2.8 s.
      uint64_t copy = ++view.ticketCopies;
      // The mark goes 1.8 s after the last copy; a later copy of any ticket owns it then.
      if (view.desktop) {
        // The pointer reaches the callback as it is when the timer fires, so one cleared in the
        // meantime is not called. The model and the view must outlive the timer.
        auto* changed = &model.changed;
        view.desktop->after(kCopiedMark, [&view, changed, ticket, copy] {
          if (view.copiedTicketID != ticket || view.ticketCopies != copy) return;
          view.copiedTicketID.reset();
          if (*changed) (*changed)();
        });
      }
      if (model.changed) model.changed();
    }
  } else if (control == "preview.close") {
    std::string ticket = text();
    if (std::any_of(m.tunnels.begin(), m.tunnels.end(), [&](const TunnelTicket& t) { return t.ticket == ticket; }))
      model.closeTunnel(ticket);
  } else if (control == "preview.clear") {
    if (!m.auditEvents.empty()) model.clearAuditEvents();
  }
  return true;
}

}  // namespace kelvane
