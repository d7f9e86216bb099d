#pragma once
// The chat surface reader: one chat window's tree and its classified atoms turned into the
// chat atoms of its one conversation (composer, send, queue, steer and stop controls, the
// question card, the gateway notice), bound to the conversation's identities.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/atom.h"
#include "capture/chat_hooks.h"
#include "capture/chat_labels.h"
#include "capture/chat_vocab.h"
#include "capture/dump.h"
#include "capture/pack.h"

namespace capture {

class AXDriver;

inline constexpr int kComposerReachLevels = 10;

struct Transcript {
  std::vector<Item> items;
  std::string first;  // the first text, a part of the binding
};

// The readers that build on this one: transcript, thread lists, history, model rule,
// Antigravity panes. Each default reads nothing and leaves the atoms as they are.
class ChatParts {
 public:
  virtual ~ChatParts() = default;
  virtual Transcript transcript(AXDriver&, const Node* /*container*/, const Node* /*skip*/, const NodeFilter&) {
    return {};
  }
  virtual std::vector<Item> recentTranscript(const Transcript& t) { return t.items; }
  virtual std::optional<Atom> codexThreads(AXDriver&, const std::vector<const Node*>& /*lists*/, const NodeFilter&) {
    return std::nullopt;
  }
  virtual std::optional<Atom> grokThreads(AXDriver&, const NodeFilter&) { return std::nullopt; }
  virtual void mergeCodexThreadCache(AXDriver&, std::vector<Atom>&) {}
  virtual void bindModelRule(AXDriver&, std::vector<Atom>&) {}
  virtual std::vector<Atom> exposeHistory(AXDriver&, std::vector<Atom> atoms, const Transcript&,
                                          const std::string& /*context*/) {
    return atoms;
  }
  virtual std::optional<std::vector<Atom>> gravityPanes(AXDriver&, const std::vector<const Node*>& /*areas*/) {
    return std::nullopt;
  }
  // The Codex model button's label names a model.
  virtual bool readsModel(std::string_view /*label*/) { return false; }
  // A Codex thread row's own action or project action.
  virtual bool codexRowAction(std::string_view /*label*/) { return false; }
};

// Never fails: what cannot be read becomes a status atom.
std::vector<Atom> tarnChat(AXDriver& d, std::vector<Atom> classified, ChatParts& parts, ChatHooks& hooks);

// The accessibility source's hooks with the chat reader in place of the stand-ins.
class ChatReader : public StandInChat {
 public:
  explicit ChatReader(std::shared_ptr<ChatParts> parts = nullptr);
  std::vector<Atom> tarnChat(AXDriver& d, std::vector<Atom> classified) override;
  base::Result<int> selectedChatRow(AXDriver& d, int chatRoot) override;

 private:
  std::shared_ptr<ChatParts> parts_;
};

std::shared_ptr<ChatHooks> chatReader();

}  // namespace capture
