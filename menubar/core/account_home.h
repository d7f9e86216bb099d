#pragma once
// Each (relay, user) account gets a private home holding its agent.json; the agent runs with
// that home. Homes of the earlier layout are still used in place.
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "menubar/core/relay_client.h"

namespace kelvane {

inline constexpr std::string_view kPairingFile = "agent.json";

// base/accounts-v2/<sha256 hex of server NUL user>, or base/<base64 of server, "/" as "_">/<user>
// when only that earlier folder exists. Creates nothing.
std::string accountDirectory(const std::string& base, std::string_view server, std::string_view user);

// The compact agent.json text.
std::string encodePairing(const Pairing& p);
// Writes <home>/agent.json (0600 from the first byte, through a rename), making home 0700.
base::Result<void> savePairing(const Pairing& p, const std::string& home);
// The pairing in home made for this server with a token; nullopt for anything else.
std::optional<Pairing> loadPairing(const std::string& home, std::string_view server);

}  // namespace kelvane
