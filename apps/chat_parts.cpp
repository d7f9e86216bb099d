#include "apps/chat_parts.h"

#include "apps/chat_history.h"
#include "apps/chat_visuals.h"
#include "apps/chat_threads.h"
#include "apps/chat_transcript.h"
#include "apps/gravity_panes.h"
#include "apps/model_menu.h"
#include "apps/model_rule.h"
#include "capture/ax_driver.h"

namespace apps {

using capture::AXDriver;
using capture::Atom;
using capture::Item;
using capture::Node;

void VisualGravityServices::setActiveVisualCtx(AXDriver& d, const GravityVisualCtx& ctx) {
  GravityServices::setActiveVisualCtx(d, ctx);
  setActiveGravityVisualCtx(d, {ctx.convID, ctx.project, ctx.title, ctx.key});
}

Transcript ConversationParts::transcript(AXDriver& d, const Node* container, const Node* skip, const NodeFilter& keep) {
  return tarnTranscript(d.app, container, skip, keep);
}

std::vector<Item> ConversationParts::recentTranscript(const Transcript& t) { return apps::recentTranscript(t.items); }

std::optional<Atom> ConversationParts::codexThreads(AXDriver& d, const std::vector<const Node*>& lists,
                                                    const NodeFilter& inScope) {
  static const StateTable none;
  return tarnCodexThreads(lists, inScope, d.app, d.pack ? d.pack->States : none);
}

std::optional<Atom> ConversationParts::grokThreads(AXDriver& d, const NodeFilter& inScope) {
  if (!d.dump) return std::nullopt;
  return tarnGrokThreads(d.dump->Nodes, inScope);
}

void ConversationParts::mergeCodexThreadCache(AXDriver& d, std::vector<Atom>& atoms) {
  apps::mergeCodexThreadCache(d, atoms, d.clock().now());
}

std::vector<Atom> ConversationParts::exposeHistory(AXDriver& d, std::vector<Atom> atoms, const Transcript& t,
                                                   const std::string& context) {
  return attachVisualSig(d, apps::exposeHistory(d, std::move(atoms), t.items, context), context);
}

bool ConversationParts::codexRowAction(std::string_view label) {
  return isCodexChatAction(label) || !extractCodexProjectActionName(label).empty();
}

void ConversationParts::bindModelRule(AXDriver& d, std::vector<Atom>& atoms) {
  modelRule rule = learnedModelRule();
  if (d.Bundle != kLessonBundle || !rule.valid() || rule.Version != d.Version) rule = {};
  apps::bindModelRule(atoms, rule);
}

bool ConversationParts::readsModel(std::string_view label) { return !splitModelAndEffort(label).first.empty(); }

std::optional<std::vector<Atom>> ConversationParts::gravityPanes(AXDriver& d, const std::vector<const Node*>& areas) {
  return apps::gravityPanes(d, areas, *this, *gravity);
}

}  // namespace apps
