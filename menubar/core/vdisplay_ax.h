#pragma once
// Reading and moving other applications' windows through the accessibility tree.
#include <optional>
#include <string>
#include <vector>

#include "menubar/core/selection.h"
#include "menubar/core/vdisplay_seams.h"

namespace kelvane::VirtualWindowAX {

std::optional<std::string> stringAttr(Accessibility& ax, AXElem e, std::string_view name);
// A Boolean, or a number read as one.
std::optional<bool> boolAttr(Accessibility& ax, AXElem e, std::string_view name);
std::optional<Rect> windowFrame(Accessibility& ax, AXElem e);
bool isStandardMovableWindow(Accessibility& ax, AXElem e);
// The focused window, the main window, then the others, each once.
std::vector<AXElem> standardWindows(Accessibility& ax, int32_t pid);
// The system's window number, 0 when none is found.
uint32_t windowID(Accessibility& ax, AXElem e, int32_t pid);
// Unminimises, sets the frame twice over, pauses, and reads the frame back.
std::optional<Rect> moveFrame(Accessibility& ax, Scheduler& s, AXElem e, const Rect& target);
// The menu item that opens a new window.
std::optional<AXElem> findNewWindowMenuItem(Accessibility& ax, int32_t pid, const std::string& bundleID);
std::optional<WindowGrant> makeWindowGrant(const std::string& bundleID, const DesktopApp& app, uint32_t windowID,
                                           const std::string& title);

}  // namespace kelvane::VirtualWindowAX
