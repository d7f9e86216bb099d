#pragma once
// The privacy-pause marker in the account's agent home: while it is there the agent refuses
// every action from the phone.
#include <optional>
#include <string>

namespace kelvane {

inline constexpr std::string_view kPrivacyMarker = "privacy-pause";

namespace PrivacyPauseController {

// The marker's path in home.
std::string markerPath(const std::string& home);
// Whether the agent sees the pause: a regular file of this user, not a link.
bool markerInPlace(const std::string& home);
// Writes ("1\n", 0600, the folder 0700) or removes the marker. Returns whether the marker
// is in the state asked for afterwards; without a home nothing is done and that holds.
bool sync(bool paused, const std::optional<std::string>& home);

}  // namespace PrivacyPauseController
}  // namespace kelvane
