#include "cmd/sources.h"

#include <cstdlib>

#include "agent/home.h"
#include "apps/chat_reader.h"
#include "apps/chat_visuals.h"
#include "apps/gravity_catalog.h"
#include "base/files.h"
#include "base/format.h"
#include "capture/ax_driver.h"
#include "capture/dump_driver.h"
#include "media/video_driver.h"
#include "sources/claude.h"
#include "sources/clash.h"
#include "sources/utility.h"
#include "sources/files.h"
#include "sources/term.h"

namespace cmd {

using agent::probePath;
namespace {

// The word itself taken off, then at most one ':'.
std::string afterWord(const std::string& word, std::string_view head) {
  std::string rest = word.substr(head.size());
  if (rest.starts_with(':')) rest.erase(0, 1);
  return rest;
}

std::vector<std::string> splitComma(std::string_view s) {
  std::vector<std::string> out;
  for (;;) {
    size_t c = s.find(',');
    out.emplace_back(s.substr(0, c));
    if (c == std::string_view::npos) return out;
    s.remove_prefix(c + 1);
  }
}

capture::AXOptions axOptions(std::shared_ptr<capture::ChatHooks> chat) {
  capture::AXOptions o;
  o.chat = std::move(chat);
  o.window = [] { return agent::programWindow(); };
  return o;
}

}  // namespace

sourceWord parseWord(const std::string& w) {
  sourceWord s;
  if (w == "com.ccswitch.desktop") {
    s.kind = wordKind::ccswitch;
    s.arg = w;
  } else if (w == "clash") {
    s.kind = wordKind::clash;
  } else if (w == "grokweb") {
    s.kind = wordKind::grokweb;
    s.arg = "com.apple.Safari";
  } else if (w == "claude" || w.starts_with("claude:")) {
    s.kind = wordKind::claude;
    s.arg = afterWord(w, "claude");
  } else if (w.starts_with("files:")) {
    s.kind = wordKind::files;
    s.arg = w.substr(6);
  } else if (w.starts_with("dump:")) {
    s.kind = wordKind::dump;
    s.arg = w.substr(5);
  } else if (w.starts_with("clash:")) {
    s.kind = wordKind::clashAt;
    s.arg = afterWord(w, "clash");
  } else if (w == "term" || w.starts_with("term:")) {
    s.kind = wordKind::term;
    s.arg = afterWord(w, "term");
  } else if (w.starts_with("video:")) {
    s.kind = wordKind::video;
    s.bundles = splitComma(std::string_view(w).substr(6));
  } else {
    s.kind = wordKind::bundle;
    s.arg = w;
  }
  return s;
}

capture::Pack grokWebPack() {
  capture::Pack p;
  p.Name = "Grok Web";
  p.App = "grokweb";
  p.Version = "*";
  p.Bundle = "com.apple.Safari";
  p.ButtonRemote = true;
  p.Rename = {{"Ask_Grok", "draft"}, {"Ask_anything", "draft"}, {"问问_Grok", "draft"}, {"发送", "send"},
              {"Send", "send"},      {"Send_message", "send"}, {"Stop", "stop"},       {"New_chat", "new"}};
  return p;
}

base::Result<std::vector<std::unique_ptr<capture::Driver>>> axDrivers(const std::vector<std::string>& words,
                                                                      const std::string& packsDir) {
  std::vector<std::unique_ptr<capture::Driver>> out;
  if (words.empty()) return out;
  std::vector<capture::Pack> packs = capture::LoadPacks(packsDir);
  std::shared_ptr<capture::ChatHooks> chat = apps::chatReader();
  // The conversation visuals find their store under the catalog's root, and their
  // conversations in the catalog.
  apps::setGravityStoreRoot([](std::string_view bundle) { return apps::gravityCatalogRoot(bundle); });
  apps::setGravityCatalog([](std::string_view bundle) -> std::optional<std::vector<apps::GravityCatalogConv>> {
    apps::GravityCatalogRef snap = apps::loadGravityCatalog(bundle);
    if (!snap) return std::nullopt;
    std::vector<apps::GravityCatalogConv> out;
    out.reserve(snap->ByConvID.size());
    for (const auto& [id, c] : snap->ByConvID) out.push_back({c.ID, c.ProjectName, c.Title, c.LastModified});
    return out;
  });
  for (const auto& w : words) {
    sourceWord s = parseWord(w);
    switch (s.kind) {
      case wordKind::ccswitch: {
        auto ax = std::make_unique<capture::AXDriver>(s.arg, probePath(), packs, axOptions(chat));
        ax->app = std::string(sources::kCCSwitchApp);
        out.push_back(std::make_unique<sources::utilityDriver>(std::move(ax)));
        break;
      }
      case wordKind::clash:
        out.push_back(std::make_unique<sources::utilityDriver>(std::make_unique<sources::ClashDriver>(s.arg)));
        break;
      case wordKind::clashAt:
        out.push_back(std::make_unique<sources::ClashDriver>(s.arg));
        break;
      case wordKind::grokweb:
        out.push_back(std::make_unique<capture::AXDriver>(s.arg, probePath(), std::vector<capture::Pack>{grokWebPack()},
                                                          axOptions(chat)));
        ::setenv("KELVANE_GROK_SAFARI", "1", 1);
        break;
      case wordKind::claude:
        out.push_back(std::make_unique<sources::ClaudeDriver>(s.arg));
        break;
      case wordKind::files: {
        sources::filesOptions o;
        o.undoDir = base::files::join(agent::home(), "undo");
        out.push_back(std::make_unique<sources::FilesDriver>(s.arg, probePath(), std::move(o)));
        break;
      }
      case wordKind::dump:
        out.push_back(std::make_unique<capture::DumpDriver>(s.arg, packs, chat));
        break;
      case wordKind::term: {
        sources::termOptions o;
        o.probe = agent::programProbe();
        out.push_back(sources::NewTermDriver(s.arg, std::move(o)));
        break;
      }
      case wordKind::video:
        out.push_back(std::make_unique<media::VideoDriver>(s.bundles, packs));
        break;
      case wordKind::bundle:
        out.push_back(std::make_unique<capture::AXDriver>(s.arg, probePath(), packs, axOptions(chat)));
        break;
    }
  }
  return out;
}

}  // namespace cmd
