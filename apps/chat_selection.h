#pragma once
// The conversation the app shows: the current threads row, the Codex page and activity
// identities, the check that a row press opened its row, and the row an action expects.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "capture/atom.h"
#include "capture/dump.h"

namespace capture {
class AXDriver;
}  // namespace capture

namespace apps {

using AtomsByName = std::map<std::string, capture::Atom>;

// Marks the current threads row, binds the threads rev to it and mirrors its text as title.
void bindCurrentPage(std::string_view app, const std::vector<capture::Node>& nodes, std::vector<capture::Atom>& atoms);
bool isCodexAppURL(std::string_view url);
std::string codexPageContext(std::string_view bundle, std::string_view app, const capture::Node& area,
                             const std::vector<capture::Node>& nodes, const capture::Atom* threads,
                             const std::vector<std::string>& bindingParts);
void bindActivityMounts(const std::vector<capture::Node>& nodes, capture::Atom& threads, std::string_view scope);
// The opened row is now current and, where there was a draft, the conversation changed.
bool pageOpened(const AtomsByName& before, const AtomsByName& after, std::string_view text, std::string_view group,
                const capture::Attrs& attrs);
// The node of the current row inside the web area at areaIndex, -1 when none; moved when the
// row the phone saw is no longer the page on the Mac.
base::Result<int> selectedChatRow(const capture::AXDriver& d, int areaIndex);

}  // namespace apps
