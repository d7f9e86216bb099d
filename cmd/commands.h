#pragma once
// The command words of orvik that serve a relay or manage its accounts and credentials.
#include <string>
#include <vector>

#include "cmd/cli.h"
#include "base/error.h"

namespace cmd {

// init-account: --data <absolute new folder> <user>, the password on input (a pipe or file).
base::Result<void> initializeRelay(const std::vector<std::string>& args, int inputFd);

// A password argument: "-" reads it from inputFd instead (one line, its line break dropped,
// not echoed on a terminal), so that it never shows in the process list.
base::Result<std::string> passwordArgument(const std::string& arg, int inputFd = 0);

// Each runs one command word; a fatal error ends the process (exit 1).
int runRelay(const Flags& f);
int runUser(const Flags& f, const std::vector<std::string>& args);
int runPair(const Flags& f, const std::vector<std::string>& args);
int runLogin(const Flags& f, const std::vector<std::string>& args);

inline constexpr std::string_view kInitUsageText = "用法：orvik init-account --data 新目录绝对路径 用户名，密码通过标准输入传入";
inline constexpr std::string_view kInitTerminalText = "请用管道传入密码，避免在终端显示";
inline constexpr std::string_view kInitReadText = "无法读取首个账户的密码";
inline constexpr std::string_view kUnreadableAnswerText = "中继的回答里没有可用的令牌，什么都没写：%q";
inline constexpr std::string_view kPasswordInputText = "无法从标准输入读到密码";
inline constexpr std::string_view kInitPasswordText = "请输入单行密码，至少 10 个字符且不超过 512 字节";

}  // namespace cmd
