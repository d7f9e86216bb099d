#pragma once
// The dump replay source: one saved accessibility dump shown as atoms, read-only.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "capture/atom.h"
#include "capture/chat_hooks.h"
#include "capture/dump.h"
#include "capture/driver.h"
#include "capture/pack.h"

namespace capture {

inline constexpr std::string_view kReplayAppBeforeLoad = "dump";

// The atoms of a saved window as its source would publish them (replays and the scan
// command): the chat hooks' reading when the pack asks for versioned buttons, else the pack.
std::vector<Atom> replayAtoms(const Dump& dump, const std::vector<Pack>& packs, std::vector<Atom> classified,
                              std::shared_ptr<ChatHooks> chat);

class DumpDriver final : public Driver {
 public:
  // chat reads the saved window when its pack asks for versioned buttons (the stand-in when null).
  DumpDriver(std::string path, std::vector<capture::Pack> packs, std::shared_ptr<ChatHooks> chat = nullptr)
      : Path(std::move(path)), Packs(std::move(packs)), chat_(chat ? std::move(chat) : standInChat()) {}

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

  std::shared_ptr<ChatHooks> chat_;
  std::mutex mu;  // App may be asked from other tasks than the scan loop
  bool loaded = false;
  std::string app;
  std::vector<Atom> atoms;
};

}  // namespace capture
