#pragma once
// Echo checks after a send press: did the sent draft come back as a new user turn of the
// transcript, or (for a queued send) as a queued message or a still working app. They only
// compare the atoms read before the press with those of a rescan.
#include <map>
#include <string>
#include <string_view>

#include "capture/atom.h"

namespace apps {

using atomMap = std::map<std::string, capture::Atom>;

inline constexpr size_t kEchoLongChars = 80;
inline constexpr size_t kQueuePrefixChars = 16;

// Zero-width characters removed, runs of white space one blank, trimmed.
std::string normalizeEchoText(std::string_view text);

bool tarnEcho(const atomMap& before, const atomMap& after);
bool tarnQueueEcho(const atomMap& before, const atomMap& after);

}  // namespace apps
