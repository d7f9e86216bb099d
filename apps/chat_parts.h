#pragma once
// The readers of one conversation that the chat surface reader calls: transcript and its
// tail, Codex and Grok thread lists with the Codex row cache, and history paging.
#include <memory>

#include "apps/chat_reader.h"
#include "apps/gravity_sidebar.h"

namespace apps {

// The Antigravity adapter's neighbours with the visual context kept for the visuals index.
class VisualGravityServices : public GravityServices {
 public:
  void setActiveVisualCtx(capture::AXDriver& d, const GravityVisualCtx& ctx) override;
};

class ConversationParts : public ChatParts {
 public:
  Transcript transcript(capture::AXDriver& d, const capture::Node* container, const capture::Node* skip,
                        const NodeFilter& keep) override;
  std::vector<capture::Item> recentTranscript(const Transcript& t) override;
  std::optional<capture::Atom> codexThreads(capture::AXDriver& d, const std::vector<const capture::Node*>& lists,
                                            const NodeFilter& inScope) override;
  std::optional<capture::Atom> grokThreads(capture::AXDriver& d, const NodeFilter& inScope) override;
  // At the source's clock.
  void mergeCodexThreadCache(capture::AXDriver& d, std::vector<capture::Atom>& atoms) override;
  std::vector<capture::Atom> exposeHistory(capture::AXDriver& d, std::vector<capture::Atom> atoms, const Transcript& t,
                                           const std::string& context) override;
  bool codexRowAction(std::string_view label) override;
  // With the learned rule when it was learned on this Codex version, else the built-in entries.
  void bindModelRule(capture::AXDriver& d, std::vector<capture::Atom>& atoms) override;
  bool readsModel(std::string_view label) override;
  std::optional<std::vector<capture::Atom>> gravityPanes(capture::AXDriver& d,
                                                         const std::vector<const capture::Node*>& areas) override;

  // The Antigravity adapter's neighbours: catalog merge and visual context.
  std::shared_ptr<GravityServices> gravity = std::make_shared<VisualGravityServices>();
};

}  // namespace apps
