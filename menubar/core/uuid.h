#pragma once
// Random identifiers in the UUID text form (upper-case hex, 8-4-4-4-12).
#include <optional>
#include <string>
#include <string_view>

namespace kelvane {

std::string randomUUID();
// The canonical upper-case form of a UUID text, or none when it is no UUID.
std::optional<std::string> canonicalUUID(std::string_view text);

}  // namespace kelvane
