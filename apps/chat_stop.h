#pragma once
// The stop control of a conversation: stop-generation buttons, the one beside the composer,
// and its version tied to the selected conversation row.
#include <vector>

#include "capture/atom.h"
#include "capture/dump.h"

namespace apps {

// An AXButton whose trimmed, lower-cased label is one of the stop-generation labels.
bool generationStop(const capture::Node& n);
// The one candidate within reach of the composer (none when two are).
const capture::Node* composerStop(const capture::Node* composer, const capture::Node* root,
                                  const capture::Node* conversation,
                                  const std::vector<const capture::Node*>& candidates);
// Rebinds the last stop atom's rev to the selected threads row, or disables it.
void bindStopPage(std::vector<capture::Atom>& atoms);

}  // namespace apps
