#pragma once
// orvik scan: classify one app once, print its atoms as text blocks and the coverage line.
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "base/error.h"
#include "capture/chat_hooks.h"

namespace capture {

struct ScanOptions {
  std::string bundle;     // the first positional argument; used when dumpPath is empty
  std::string dumpPath;   // -dump
  std::string packsDir;   // -packs
  std::string probePath;  // the probe executable, for a live app
  std::shared_ptr<ChatHooks> chat;  // reads a window whose pack asks for versioned buttons; the stand-in when null
};

// Returns the exit code: 0, or 1 after logging the error that ends the scan.
int runScan(const ScanOptions& opt, std::ostream& out, std::ostream& err);

// The scan without the exit code: the coverage line, or the error.
base::Result<std::string> scanOnce(const ScanOptions& opt, std::ostream& out);

}  // namespace capture
