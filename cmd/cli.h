#pragma once
// The one flag set of the command words, and the positional arguments between the flags.
#include <string>
#include <vector>

namespace cmd {

struct Flags {
  std::string addr;   // -addr
  std::string data;   // -data
  std::string packs = "packs";
  std::string views;  // -views
  std::string name;   // -name
  std::string dump;   // -dump
  bool signup = false;
  bool demo = false;
};

struct Parsed {
  Flags flags;
  std::vector<std::string> args;  // positional arguments in order
  // A flag error (message for standard error), or a request for help.
  std::string error;
  bool help = false;
};

// Parses the arguments after the command word. Flags take one or two dashes; a text flag takes
// the next argument or the text after "="; parsing stops at a positional argument, takes it,
// and goes on with the rest.
Parsed parseFlags(const std::vector<std::string>& argv);

// The flag list with the help texts, under "Usage of <word>:".
std::string flagUsage(const std::string& word);

}  // namespace cmd
