#pragma once
// The program home and the credential files agent.json and user.json.
#include <string>
#include <string_view>

#include "base/error.h"

namespace agent {

// The credential record {Relay, Token, Device}.
struct conf {
  std::string Relay;
  std::string Token;
  std::string Device;
};

// ORVIK_HOME when set and not empty, else ~/.orvik-tamrel (relative when there is no home).
std::string home();

// The file text: one member per line indented by one blank, no line break at the end.
std::string encodeConf(const conf& c);
// Keys without regard to case, other members ignored; a member that is not a string fails.
base::Result<conf> decodeConf(std::string_view text);

// Reads <home>/<name>; every failure is the message the process ends with.
base::Result<conf> readConf(std::string_view name);
// Writes <dir>/<name> (dir empty: the home) in place (0600 when created), making the folder first.
base::Result<void> writeConf(std::string_view name, const conf& c, const std::string& dir = {});
// readConf and writeConf that end the process (exit 1) on failure.
conf loadConf(std::string_view name);
void saveConf(std::string_view name, const std::string& relay, const std::string& token, const std::string& device,
              const std::string& dir = {});

// Remembers how the program was started (argv[0]) and the working folder at that moment.
void setProgramPath(std::string_view argv0);
// The folder of the program as it was started (a link to it is not followed); empty when the
// program's path is not known.
std::string programDir();
// probe in the running program's folder, whatever ORVIK_PROBE says; empty when the program's
// path is not known.
std::string programProbe();
// window in the running program's folder; empty when the program's path is not known.
std::string programWindow();
// ORVIK_PROBE when set and not empty; else probe beside the program, or ../probe/probe from its
// folder, whichever exists; else the bare name "probe". Never fails.
std::string probePath();

// https, or http to 127.0.0.1, ::1 or localhost; no user information, query or fragment.
bool validRelayBase(std::string_view url);

// Logs the message and ends the process with exit code 1.
[[noreturn]] void fatal(std::string_view message);

inline constexpr std::string_view kRelayAddressText = "中继地址必须是 HTTPS 或本机回环地址";
inline constexpr std::string_view kConfNotPrivateText =
    "凭据文件 %s 不能用（%s）：它必须是你自己的普通文件，只有你能读写（chmod 600）";

}  // namespace agent
