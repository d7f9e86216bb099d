/*
 * Replays one dump file as atoms. The first App or Scan call whose load succeeds classifies the
 * nodes, passes the result through replayAtoms and keeps the atoms and the app name; later calls
 * answer from those without touching the file. load relies on its callers holding mu.
 */
#include "capture/dump_driver.h"

#include "base/format.h"
#include "capture/ax_driver.h"
#include "capture/classifier.h"
#include "capture/dump.h"
#include "capture/names.h"
#include "capture/projection.h"

namespace capture {

std::vector<Atom> replayAtoms(const Dump& dump, const std::vector<Pack>& packs, std::vector<Atom> classified,
                              std::shared_ptr<ChatHooks> chat) {
  const Pack* pack = MatchPack(packs, dump.Bundle, dump.Version);
  if (!pack || !pack->ButtonRemote) return Apply(pack, std::move(classified));
  AXOptions opt;
  // An empty answer for every variable keeps these options from depending on the environment of
  // the process.
  opt.env = [](std::string_view) { return std::string(); };
  opt.chat = std::move(chat);
  AXDriver d(dump.Bundle, "", packs, std::move(opt));
  d.Version = dump.Version;
  d.pack = pack;
  d.dump = dump;
  return d.chat().tarnChat(d, std::move(classified));
}

base::Result<void> DumpDriver::load() {
  if (loaded) return {};
  auto dump = readDumpFile(Path);
  // loaded is set last, so a failure here leaves the driver as it was and the next call tries
  // again.
  if (!dump) return base::fail(dump.error());
  Namer namer;  // never saved
  Classified c = ClassifyWith(*dump, namer);
  const capture::Pack* pack = MatchPack(Packs, dump->Bundle, dump->Version);
  atoms = replayAtoms(*dump, Packs, std::move(c.atoms), chat_);
  app = bundleApp(dump->Bundle);
  if (pack && !pack->App.empty()) app = pack->App;
  loaded = true;
  return {};
}

std::string DumpDriver::App() {
  std::lock_guard lock(mu);
  if (!load()) return std::string(kReplayAppBeforeLoad);
  return app;
}

base::Result<std::vector<Atom>> DumpDriver::Scan() {
  std::lock_guard lock(mu);
  if (auto r = load(); !r) return base::fail(r.error());
  return atoms;
}

base::Result<void> DumpDriver::Act(const Atom&, const std::string&, const std::string&) {
  return base::fail(base::errorf("%w：这是离线回放（%s），不能动手", base::refusedError(), Path));
}

}  // namespace capture
