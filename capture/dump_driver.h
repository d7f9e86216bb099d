#pragma once
// The dump replay source: one saved accessibility dump shown as atoms, read-only.
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "capture/atom.h"
#include "capture/driver.h"
#include "capture/pack.h"

namespace capture {

inline constexpr std::string_view kReplayAppBeforeLoad = "dump";

class DumpDriver final : public Driver {
 public:
  DumpDriver(std::string path, std::vector<capture::Pack> packs) : Path(std::move(path)), Packs(std::move(packs)) {}

  // Always refused: nothing is performed on a replay.
  base::Result<void> Act(const Atom& atom, const std::string& verb, const std::string& arg) override;
  // "dump" until the file has loaded, then its app name.
  std::string App() override;
  // The replayed atoms, or the error of loading the file (tried again on every call until
  // it succeeds once; the atoms never change after that).
  base::Result<std::vector<Atom>> Scan() override;

  std::string Path;
  std::vector<capture::Pack> Packs;

 private:
  base::Result<void> load();  // under mu

  std::mutex mu;  // App may be asked from other tasks than the scan loop
  bool loaded = false;
  std::string app;
  std::vector<Atom> atoms;
};

}  // namespace capture
