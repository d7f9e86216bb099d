#pragma once
// The preview section of the settings page: the switch that lets the phone open local web
// pages, the port field that makes a preview link, the open tickets, and the audit log.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "menubar/ui/present/presenters.h"

namespace kelvane {

inline constexpr std::string_view kInvalidPortText = "请输入有效端口号";
inline constexpr size_t kAuditRowsShown = 20;

// A picture-only share or one of a cropped window runs without preview tunnels.
bool previewsBlocked(const ModelState& m);
// The port field and its button: sharing runs, online, not blocked, and the switch is on.
bool previewPortRowShown(const ModelState& m);
// What the card's header shows on the right.
enum class PreviewHeader { toggle, closeAll, none };
PreviewHeader previewHeader(const ModelState& m);
// The switch as shown: off while blocked.
bool previewSwitchOn(const ModelState& m);

// The port field's text: trimmed, an optional "+" or "-", then decimal digits only, within
// the 64-bit signed range. Ranges are the relay client's to check.
std::optional<int64_t> parsePortText(std::string_view text);
// The link of a ticket: <address>/t/<ticket>/.
std::string tunnelLink(const std::string& address, const std::string& ticket);

CraftTone auditTone(const AuditEntry& e);
// The entries that pass the filter, newest first, at most kAuditRowsShown.
std::vector<const AuditEntry*> shownAuditEntries(const std::vector<AuditEntry>& events, AuditCategory filter);
// "HH:mm:ss" in the local time zone.
std::string auditTime(base::SysTime t);

base::json::Object previewTree(const ModelState& m, const ViewState& v, const DesktopPalette& p);
// Runs a "preview.*" control; false when the control is not one of them.
bool actPreview(ViewModel& model, ViewState& view, std::string_view control, const base::json::Value& arg);

}  // namespace kelvane
