#pragma once
// The tools that act as the logged-in user (user.json): atoms and view.
#include <string>
#include <vector>

#include "cmd/cli.h"

namespace cmd {

// A view file is sent whole as one request body, which the relay takes up to 4 MiB.
inline constexpr size_t kViewFileMaxBytes = size_t{4} << 20;

// atoms: the user's current atom text on standard output.
int runAtoms(const Flags& f);
// view ls | rm <name> | push <name> <file>; any other word does nothing.
int runView(const Flags& f, const std::vector<std::string>& args);
// Enough positional arguments for view and its word.
bool viewArgsOk(const std::vector<std::string>& args);

}  // namespace cmd
