/*
 * Rebuilds chat windows from recorded outlines for tests. fixtureOutline() loads the text,
 * outlineDump() turns it into a dump using the bundle and version of its header, and
 * ChatWindow::scan() classifies that dump and passes it through the chat reader. maskedBlocks()
 * then prints the atoms in a form that can be compared between runs.
 */
#pragma once
// Test helper: the recorded chat windows of testdata/chat read as their source reads them.
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "apps/chat_reader.h"
#include "base/clock.h"
#include "capture/ax_driver.h"
#include "capture/classifier.h"
#include "capture/dump_outline.h"
#include "capture/names.h"
#include "capture/pack.h"

namespace apps::testing {

inline std::string chatSourceDir() {
  // A non-empty environment variable overrides the directory compiled in.
  const char* d = std::getenv("ORVIK_SOURCE_DIR");
  return d && *d ? d : ORVIK_TEST_SOURCE_DIR;
}

inline std::string readText(const std::string& path) {
  // A file that cannot be opened yields an empty string, not an error, so a mistyped fixture name
  // shows up later as an empty outline.
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The outline's "//! bundle=… version=…" header.
inline std::pair<std::string, std::string> outlineHeader(const std::string& text) {
  // These values stay when the header lacks the field, since a failed match leaves its output
  // alone.
  std::string bundle = "com.example.app", version = "1.0";
  RE2::PartialMatch(text, R"(//!\s*bundle=(\S+))", &bundle);
  RE2::PartialMatch(text, R"(//!.*version=(\S+))", &version);
  return {bundle, version};
}

inline capture::Dump outlineDump(const std::string& outline) {
  auto [bundle, version] = outlineHeader(outline);
  return capture::outline::load(outline, bundle, version);
}

inline std::string fixtureOutline(const std::string& name) {
  return readText(chatSourceDir() + "/testdata/chat/" + name + ".outline");
}

// One chat source over recorded trees; every scan classifies and reads like the real one.
struct ChatWindow {
  // The options keep the address of clock and a lambda holding this, so the window must stay where
  // it was built.
  explicit ChatWindow(const std::string& bundle, std::shared_ptr<ChatParts> parts = nullptr) {
    packs = capture::LoadPacks(chatSourceDir() + "/testdata/packs");
    capture::AXOptions opt;
    opt.clock = &clock;
    opt.env = [this](std::string_view n) {
      auto it = env.find(std::string(n));
      return it == env.end() ? std::string() : it->second;
    };
    opt.chat = std::make_shared<ChatReader>(std::move(parts));
    d = std::make_unique<capture::AXDriver>(bundle, "", packs, std::move(opt));
  }
  std::vector<capture::Atom> scan(capture::Dump dump) {
    // The version is read before the dump is moved from, and it must be set before MatchPack()
    // uses it.
    d->Version = dump.Version;
    d->dump = std::move(dump);
    d->pack = capture::MatchPack(d->Packs, d->Bundle, d->Version);
    capture::Namer namer;
    capture::Classified c = capture::ClassifyWith(*d->dump, namer);
    d->atoms = d->chat().tarnChat(*d, std::move(c.atoms));
    return d->atoms;
  }
  std::vector<capture::Atom> scanOutline(const std::string& outline) { return scan(outlineDump(outline)); }

  base::FakeClock clock;
  std::vector<capture::Pack> packs;
  std::map<std::string, std::string> env;
  std::unique_ptr<capture::AXDriver> d;
};

// The atoms' blocks with every identity (24 hex digits) written #1, #2, … in the order
// they first appear, so that equal identities stay visibly equal.
inline std::string maskedBlocks(const std::vector<capture::Atom>& atoms, std::string_view app) {
  std::string text;
  for (const capture::Atom& a : atoms) text += a.Block(app);
  static const RE2 hex(R"(\b([0-9a-f]{24})\b)");
  std::map<std::string, int> seen;
  std::string out;
  re2::StringPiece in(text);
  const char* last = text.data();
  re2::StringPiece m;
  while (RE2::FindAndConsume(&in, hex, &m)) {
    out.append(last, static_cast<size_t>(m.data() - last));
    // The number is computed before the insertion, and a known identity keeps its old one: a, b, a
    // becomes #1, #2, #1.
    auto [it, fresh] = seen.emplace(std::string(m), static_cast<int>(seen.size()) + 1);
    out += "#" + std::to_string(it->second);
    last = m.data() + m.size();
  }
  out.append(last, static_cast<size_t>(text.data() + text.size() - last));
  return out;
}

// Returns the first match, pointing into the caller's vector, or null.
inline const capture::Atom* named(const std::vector<capture::Atom>& atoms, std::string_view name) {
  for (const capture::Atom& a : atoms)
    if (a.Name == name) return &a;
  return nullptr;
}

}  // namespace apps::testing
