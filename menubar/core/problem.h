#pragma once
// The application's error kinds for relay and account work: a Problem carries one Chinese
// sentence; an expired login and an invalid pairing have fixed sentences of their own.
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvane {

inline constexpr std::string_view kExpiredLoginText = "登录已失效，请重新登录";
inline constexpr std::string_view kInvalidPairingText = "设备配对已失效，请重新配对";

// A refusal shown as its sentence.
inline base::Error problem(std::string text) { return base::Error(std::move(text)); }
inline std::unexpected<base::Error> failProblem(std::string text) {
  return std::unexpected<base::Error>(problem(std::move(text)));
}
inline base::Error expiredLogin() { return base::Error(std::string(kExpiredLoginText)); }
inline base::Error invalidPairing() { return base::Error(std::string(kInvalidPairingText)); }

// The two fixed kinds are recognised by their sentence, also at the head of a wrapped error.
inline bool isExpiredLogin(const base::Error& e) { return e.text().starts_with(kExpiredLoginText); }
inline bool isInvalidPairing(const base::Error& e) { return e.text().starts_with(kInvalidPairingText); }

}  // namespace kelvane
