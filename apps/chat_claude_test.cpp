#include "apps/chat_claude.h"

#include <gtest/gtest.h>

#include "capture/controls.h"
#include "capture/dump_outline.h"

namespace apps {

using capture::Atom;
using capture::Dump;
using capture::Item;
using capture::Node;
using capture::buttonID;

namespace {

constexpr std::string_view kBundle = kClaudeBundle;
constexpr std::string_view kLocal = "app://localhost/epitaxy/local_0c6f1e2a-9b7d-4c3e-8a51-2f4d6b8e9a10";

std::vector<const Node*> areasOf(const Dump& d) {
  std::vector<const Node*> out;
  for (const Node& n : d.Nodes)
    if (n.Role == "AXWebArea") out.push_back(&n);
  return out;
}

// The indexes of the areas claudeSessionAreas keeps.
std::vector<int> kept(const std::string& outline) {
  Dump d = capture::outline::load(outline, kBundle);
  std::vector<int> out;
  for (const Node* a : claudeSessionAreas(kBundle, areasOf(d))) out.push_back(a->i);
  return out;
}

TEST(ClaudeAreas, SessionArea) {
  struct Case {
    const char* what;
    std::string outline;
    std::vector<int> areas;
  };
  const std::string chat = "  WebArea dest=\"" + std::string(kLocal) + "\"\n    TextArea \"Message Claude\"\n";
  const std::string placeholder = "    Group sub=EmptyGroup\n      Group sub=EmptyGroup\n";
  const Case cases[] = {
      {"chat route beside an empty auxiliary page", "Window\n  WebArea dest=\"app://localhost/settings\"\n" + chat, {2}},
      {"auxiliary page with a composer", "Window\n  WebArea dest=\"app://localhost/settings\"\n    TextArea\n" + chat,
       {1, 3}},
      {"two chat routes", "Window\n" + chat + chat, {1, 3}},
      {"off-screen placeholder", "Window\n" + chat + "  WebArea f=0,-900,800,800\n" + placeholder, {1}},
      {"placeholder on screen", "Window\n" + chat + "  WebArea f=0,0,800,800\n" + placeholder, {1, 3}},
      {"blank placeholder", "Window\n" + chat + "  WebArea dest=about:blank\n" + placeholder, {1}},
      {"no routes: composer beside a placeholder",
       "Window\n  WebArea\n    TextArea \"Message Claude\"\n  WebArea\n" + placeholder, {1}},
      {"no routes: a search field is no composer",
       "Window\n  WebArea\n    Group sub=LandmarkSearch\n      TextArea\n  WebArea\n    Group \"Chat messages\"\n", {1, 4}},
  };
  for (const Case& c : cases) EXPECT_EQ(kept(c.outline), c.areas) << c.what;
}

TEST(ClaudeAreas, Placeholders) {
  auto nested = [](int levels) {
    std::string o = "WebArea\n";
    for (int k = 0; k < levels; ++k) o += std::string(2 + 2 * static_cast<size_t>(k), ' ') + "Group sub=EmptyGroup\n";
    return capture::outline::load(o);
  };
  EXPECT_TRUE(isEmptyClaudeArea(&nested(8).Nodes[0]));
  EXPECT_FALSE(isEmptyClaudeArea(&nested(9).Nodes[0]));  // nine levels deep is content
  EXPECT_FALSE(isEmptyClaudeArea(&capture::outline::load("WebArea\n  Group sub=EmptyGroup press\n").Nodes[0]));
  EXPECT_FALSE(isEmptyClaudeArea(&capture::outline::load("WebArea\n  Group\n").Nodes[0]));
  EXPECT_FALSE(isEmptyClaudeArea(nullptr));
}

TEST(ClaudeAreas, Routes) {
  EXPECT_TRUE(claudeChatRoute(kLocal));
  EXPECT_TRUE(claudeChatRoute("app://localhost/epitaxy/project/p_1/thread/t_2"));
  EXPECT_TRUE(claudeChatRoute("https://claude.ai/new"));
  EXPECT_TRUE(claudeChatRoute("app://localhost/epitaxy/scheduled"));
  EXPECT_FALSE(claudeChatRoute("app://localhost/epitaxy/shared?x=1"));
  EXPECT_FALSE(claudeChatRoute("https://example.com/chat/0c6f1e2a-9b7d-4c3e-8a51-2f4d6b8e9a10"));
  EXPECT_TRUE(claudeAuxiliaryRoute("app://localhost/settings"));
  EXPECT_FALSE(claudeAuxiliaryRoute(kLocal));

  // One conversation in two windows: the same document context.
  EXPECT_EQ(claudeDocumentContext(kBundle, "claude", kLocal), buttonID({kBundle, "claude", "local-session", kLocal}));
  EXPECT_EQ(claudeDocumentContext(kBundle, "claude", "app://localhost/epitaxy/thread/abc"),
            buttonID({kBundle, "claude", "session", "app://localhost/epitaxy/thread/abc"}));
  EXPECT_EQ(claudeDocumentContext(kBundle, "claude", "https://claude.ai/new"), "");
  EXPECT_EQ(claudeDocumentContext("com.example.claude", "claude", kLocal), "");
}

TEST(ClaudeAreas, ThreadItems) {
  Dump d = capture::outline::load("List\n  Group sub=EmptyGroup\n  Group sub=EmptyGroup\n    StaticText v=\"x\"\n  Button \"Chat\"\n");
  std::vector<Item> items(4);
  for (int k = 0; k < 4; ++k) items[static_cast<size_t>(k)].ref = k + 1;
  items[3].ref = 9;
  std::vector<Item> left = claudeThreadItems(d.Nodes, items);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].ref, 2);
  EXPECT_EQ(left[1].ref, 3);
}

std::vector<std::string> noticeNames(const std::string& banner) {
  std::string o = "WebArea\n  Group sub=LandmarkMain\n    Group \"Chat messages\"\n" + banner +
                  "    Group\n      TextArea \"Message Claude\"\n";
  Dump d = capture::outline::load(o, kBundle);
  const Node* composer = nullptr;
  const Node* container = nullptr;
  for (const Node& n : d.Nodes) {
    if (n.Role == "AXTextArea") composer = &n;
    if (n.label() == "Chat messages") container = &n;
  }
  std::vector<std::string> names;
  for (const Atom& a : claudeNotice(d.Nodes, [](const Node&) { return true; }, composer, container))
    names.push_back(a.Name + "=" + a.Value + (a.Attrs.contains("disabled") ? " off" : ""));
  return names;
}

TEST(ClaudeAreas, GatewayNotice) {
  const std::string buttons = "      Button \"Check again\" off\n      Button \"Open Setup\"\n";
  const std::string banner = "    Group sub=ApplicationStatus\n      StaticText v=\"网关返回错误\"\n      StaticText v=\"detail\"\n";
  EXPECT_EQ(noticeNames(banner + buttons),
            (std::vector<std::string>{"gatewayNotice=网关返回错误", "gatewayDetail=detail", "gatewayCheck=Check again off",
                                      "gatewaySetup=Open Setup"}));
  // The detail first: no notice.
  EXPECT_TRUE(noticeNames("    Group sub=ApplicationStatus\n      StaticText v=\"detail\"\n      StaticText v=\"网关返回错误\"\n" +
                          buttons)
                  .empty());
  // Buttons one level deeper than the banner's children.
  EXPECT_TRUE(noticeNames(banner + "      Group\n  " + buttons.substr(0, buttons.find('\n') + 1) + "  " +
                          buttons.substr(buttons.find('\n') + 1))
                  .empty());
  // Two banners: none.
  EXPECT_TRUE(noticeNames(banner + buttons + banner + buttons).empty());
}

}  // namespace
}  // namespace apps
