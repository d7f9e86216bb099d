#pragma once
// The chat surface reader: one chat window's tree and its classified atoms turned into the
// chat atoms of its one conversation (composer, send, queue, steer and stop controls, the
// question card, the gateway notice), bound to the conversation's identities.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/chat_labels.h"
#include "apps/chat_vocab.h"
#include "capture/atom.h"
#include "capture/chat_hooks.h"
#include "capture/dump.h"
#include "capture/pack.h"

namespace capture {
class AXDriver;
}  // namespace capture

namespace apps {

inline constexpr int kComposerReachLevels = 10;

struct Transcript {
  std::vector<capture::Item> items;
  std::string first;  // the first text, a part of the binding
};

// The readers that build on this one: transcript, thread lists, history, model rule,
// Antigravity panes. Each default reads nothing and leaves the atoms as they are.
class ChatParts {
 public:
  virtual ~ChatParts() = default;
  virtual Transcript transcript(capture::AXDriver&, const capture::Node* /*container*/, const capture::Node* /*skip*/,
                                const NodeFilter&) {
    return {};
  }
  virtual std::vector<capture::Item> recentTranscript(const Transcript& t) { return t.items; }
  virtual std::optional<capture::Atom> codexThreads(capture::AXDriver&,
                                                    const std::vector<const capture::Node*>& /*lists*/,
                                                    const NodeFilter&) {
    return std::nullopt;
  }
  virtual std::optional<capture::Atom> grokThreads(capture::AXDriver&, const NodeFilter&) { return std::nullopt; }
  virtual void mergeCodexThreadCache(capture::AXDriver&, std::vector<capture::Atom>&) {}
  virtual void bindModelRule(capture::AXDriver&, std::vector<capture::Atom>&) {}
  virtual std::vector<capture::Atom> exposeHistory(capture::AXDriver&, std::vector<capture::Atom> atoms,
                                                   const Transcript&, const std::string& /*context*/) {
    return atoms;
  }
  virtual std::optional<std::vector<capture::Atom>> gravityPanes(capture::AXDriver&,
                                                                 const std::vector<const capture::Node*>& /*areas*/) {
    return std::nullopt;
  }
  // The Codex model button's label names a model.
  virtual bool readsModel(std::string_view /*label*/) { return false; }
  // A Codex thread row's own action or project action.
  virtual bool codexRowAction(std::string_view /*label*/) { return false; }
};

// Never fails: what cannot be read becomes a status atom.
std::vector<capture::Atom> tarnChat(capture::AXDriver& d, std::vector<capture::Atom> classified, ChatParts& parts,
                                    capture::ChatHooks& hooks);

// The accessibility source's hooks with the chat reader in place of the stand-ins.
class ChatReader : public capture::StandInChat {
 public:
  // The conversation readers of apps/ when parts is null.
  explicit ChatReader(std::shared_ptr<ChatParts> parts = nullptr);
  std::vector<capture::Atom> tarnChat(capture::AXDriver& d, std::vector<capture::Atom> classified) override;
  base::Result<int> selectedChatRow(capture::AXDriver& d, int chatRoot) override;
  bool windowAllowed(const capture::AXDriver& d) override;
  std::vector<capture::Atom> grokLanding(capture::AXDriver& d) override;
  base::Result<void> openGrok(capture::AXDriver& d, const std::string& verb, const std::string& arg,
                              capture::BrowserOpener& opener) override;
  std::vector<capture::Atom> browserReading(const capture::Dump* tree, std::vector<capture::Atom> atoms) override;
  std::vector<capture::Atom> pinnedReading(capture::AXDriver& d, std::vector<capture::Atom> atoms,
                                           const base::Error* scanErr) override;
  base::Result<int> submitEditor(capture::AXDriver& d, const capture::Atom& atom, int chatRoot) override;
  // history: the earlier rows of the conversation; other kinds as the stand-in answers.
  wire::FetchResult Fetch(capture::AXDriver& d, const std::string& op, const wire::FetchQuery& query,
                          const std::string& body) override;
  bool isGravityPaneOpen(const capture::AXDriver& d, const capture::JobAction& job) override;
  base::Result<void> openGravityCatalogItem(capture::AXDriver& d, const capture::Atom& atom,
                                            const capture::Item& item) override;

 private:
  std::shared_ptr<ChatParts> parts_;
};

std::shared_ptr<capture::ChatHooks> chatReader();

}  // namespace apps
