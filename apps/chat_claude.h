#pragma once
// The Claude desktop window: its session area among several web areas, the conversation's
// document identity, placeholder thread rows and the gateway error banner.
#include <string>
#include <string_view>
#include <vector>

#include "apps/chat_labels.h"
#include "capture/atom.h"
#include "capture/dump.h"

namespace apps {

inline constexpr std::string_view kClaudeBundle = "com.anthropic.claudefordesktop";
// The web site whose /chat/… and /new… pages are Claude conversations.
inline constexpr std::string_view kClaudeWebHost = "claude.ai";

struct AreaSignals {
  bool messages = false;
  bool composer = false;
  bool textArea = false;
  bool article = false;
};

// The given areas, or the one session area among them.
std::vector<const capture::Node*> claudeSessionAreas(std::string_view bundle,
                                                     const std::vector<const capture::Node*>& areas);
bool claudeChatRoute(std::string_view url);
bool claudeAuxiliaryRoute(std::string_view url);
std::string claudeDocumentContext(std::string_view bundle, std::string_view app, std::string_view destination);
bool isEmptyClaudeArea(const capture::Node* n);
AreaSignals claudeAreaSignals(const capture::Node& n);
std::vector<capture::Item> claudeThreadItems(const std::vector<capture::Node>& nodes, std::vector<capture::Item> items);
// gatewayNotice, gatewayDetail, gatewayCheck and gatewaySetup of the one banner, or none.
std::vector<capture::Atom> claudeNotice(const std::vector<capture::Node>& nodes, const NodeFilter& areaFilter,
                                        const capture::Node* composer, const capture::Node* container);

}  // namespace apps
