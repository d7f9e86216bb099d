#pragma once
// The computer's name as the user gave it, and the device name proposed from it.
#include <string>
#include <string_view>

namespace kelvane {

inline constexpr std::string_view kMachineInfoFile = "/etc/machine-info";
inline constexpr size_t kSuggestedDeviceMax = 24;

// PRETTY_HOSTNAME of the machine-info file, else the kernel's host name; empty when neither.
std::string localHostName(const std::string& machineInfo = std::string(kMachineInfoFile));
// Letters and numbers of the host name ("Mac" when there is none), at most 24 of them.
std::string suggestedDeviceFrom(std::string_view hostName);
// The same for this computer, worked out once per process.
const std::string& suggestedDevice();

}  // namespace kelvane
