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

using AtomsByName = std::map<std::string, Atom>;

// Marks the current threads row, binds the threads rev to it and mirrors its text as title.
void bindCurrentPage(std::string_view app, const std::vector<Node>& nodes, std::vector<Atom>& atoms);
bool isCodexAppURL(std::string_view url);
std::string codexPageContext(std::string_view bundle, std::string_view app, const Node& area,
                             const std::vector<Node>& nodes, const Atom* threads,
                             const std::vector<std::string>& bindingParts);
void bindActivityMounts(const std::vector<Node>& nodes, Atom& threads, std::string_view scope);
// The opened row is now current and, where there was a draft, the conversation changed.
bool pageOpened(const AtomsByName& before, const AtomsByName& after, std::string_view text, std::string_view group,
                const Attrs& attrs);
// The node of the current row inside the web area at areaIndex, -1 when none; moved when the
// row the phone saw is no longer the page on the Mac.
base::Result<int> selectedChatRow(const AXDriver& d, int areaIndex);

}  // namespace capture
