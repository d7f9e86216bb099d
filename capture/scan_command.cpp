/*
 * Runs one scan: loads a dump from a file or a live probe, classifies it, applies packs, writes
 * the atoms as text blocks and sums them up in a coverage line. scanOnce() writes blocks to out
 * and returns the line; runScan() sends it to err, or logs the error and returns 1. Loading is the
 * one step that can fail here, so a failed scan has written no blocks.
 */
#include "capture/scan_command.h"

#include <map>

#include "base/format.h"
#include "base/log.h"
#include "capture/classifier.h"
#include "capture/dump.h"
#include "capture/dump_driver.h"
#include "capture/names.h"
#include "capture/pack.h"
#include "capture/probe.h"
#include "wire/slug.h"

namespace capture {

namespace {

constexpr int kScanExitFatal = 1;
constexpr int kScanFullPercent = 100;

base::Result<Dump> scanLoad(const ScanOptions& opt) {
  if (!opt.dumpPath.empty()) return readDumpFile(opt.dumpPath);
  ProbeRun run = runProbe(opt.probePath, {"dump", opt.bundle, "--patient"});
  if (run.err) return base::fail(*run.err);
  return LoadDump(run.out);
}

}  // namespace

base::Result<std::string> scanOnce(const ScanOptions& opt, std::ostream& out) {
  auto dump = scanLoad(opt);
  if (!dump) return base::fail(dump.error());
  std::string bundle = opt.dumpPath.empty() ? opt.bundle : dump->Bundle;
  if (dump->Bundle.empty()) dump->Bundle = bundle;
  // Stored names are loaded for a live app; a dump file starts from an empty Namer, so its result
  // does not depend on earlier scans.
  Namer namer = opt.dumpPath.empty() ? LoadNamer(bundle) : Namer{};
  Classified c = ClassifyWith(*dump, namer);
  namer.Save();
  std::vector<Pack> packs = LoadPacks(opt.packsDir);
  const Pack* pack = MatchPack(packs, bundle, dump->Version);
  std::vector<Atom> atoms = replayAtoms(*dump, packs, std::move(c.atoms), opt.chat);
  // com.example.mail gives "mail", and a bundle without a dot is used whole. A matching pack's App
  // overrides both.
  size_t dot = bundle.rfind('.');
  std::string app = wire::seg(dot == std::string::npos ? bundle : bundle.substr(dot + 1));
  if (pack && !pack->App.empty()) app = pack->App;

  std::map<std::string, int> kinds;
  size_t bytes = 0;
  for (const Atom& a : atoms) {
    std::string block = a.Block(app);
    out << block;
    bytes += block.size();
    ++kinds[a.Kind];
  }
  out.flush();
  std::string perKind;
  for (const auto& [kind, n] : kinds) {
    if (!perKind.empty()) perKind += "、";
    perKind += kind + " " + std::to_string(n);
  }
  // No visible content counts as full and avoids dividing by zero. Integer division rounds down:
  // 12 of 13 gives 92, so 100 is not reached while a node is left out.
  int percent = c.visible == 0 ? kScanFullPercent : c.covered * kScanFullPercent / c.visible;
  return base::format("\n%s %s：%d 个节点 → %d 个原子（%s），%d 字节；有内容的可见节点 %d 个，进了原子 %d 个（%d%%）；插件包：%s\n",
                      bundle, dump->Version, dump->Nodes.size(), atoms.size(), perKind, bytes, c.visible, c.covered,
                      percent, pack ? pack->Name : std::string("无（名字是自动起的）"));
}

int runScan(const ScanOptions& opt, std::ostream& out, std::ostream& err) {
  auto line = scanOnce(opt, out);
  if (!line) {
    base::log::line(line.error().text());
    return kScanExitFatal;
  }
  err << *line;
  err.flush();
  return 0;
}

}  // namespace capture
