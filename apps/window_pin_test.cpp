/*
 * Checks the window grant from its parts to its effect: the form of the id, the pinnable bundles,
 * then a chat source whose environment and tree are changed step by step. The steps of the last
 * test share one chat window, so their order matters.
 */
#include "apps/window_pin.h"

#include <gtest/gtest.h>

#include "apps/chat_testing.h"
#include "capture/chat_hooks.h"

namespace apps {
namespace {

TEST(WindowPin, GrantIdentities) {
  // A valid id is three numbers joined by colons, none zero or with a leading zero. The limits are
  // 10, 10 and 18 digits: 11 digits in the first part or 19 in the last fail.
  struct {
    std::string_view id;
    bool ok;
  } cases[] = {
      {"12:34:56", true},          {"1234567890:1234567890:123456789012345678", true},
      {"0:5:7", false},            {"12:0:9", false},
      {"12:5:0", false},           {"12:34", false},
      {"012:34:56", false},        {"12345678901:1:1", false},
      {"1:1:1234567890123456789", false}, {"1:1:1:", false},
      {"", false},                 {"a:b:c", false},
  };
  for (auto& c : cases) EXPECT_EQ(capture::windowGrantID(c.id), c.ok) << c.id;
}

TEST(WindowPin, Bundles) {
  EXPECT_TRUE(windowPinBundle("com.tencent.xinWeChat", "xinWeChat"));
  EXPECT_TRUE(windowPinBundle("com.apple.Safari", "browser"));
  // The bundle is the same as above; only the app name makes the difference.
  EXPECT_FALSE(windowPinBundle("com.apple.Safari", "grokweb"));
  EXPECT_FALSE(windowPinBundle("com.google.Chrome", "chrome"));
  EXPECT_FALSE(windowPinBundle("com.example.notes", "notes"));
}

// The grant narrows one source to its window: allowed only for the granted bundle and a
// well-formed grant; a pinned chat forgets a tree that is not the granted window's.
TEST(WindowPin, GrantRestrictsASource) {
  testing::ChatWindow chat("com.openai.codex");
  chat.env = {{"KELVANE_WINDOW_APP", "com.openai.codex"}, {"KELVANE_WINDOW_ID", "12:34:56"}};
  auto& hooks = chat.d->chat();
  EXPECT_TRUE(hooks.windowAllowed(*chat.d));
  EXPECT_TRUE(hooks.pinnedChat(*chat.d));
  // One letter more must fail: the bundle is compared whole, not by its beginning.
  chat.env["KELVANE_WINDOW_APP"] = "com.openai.codexx";
  EXPECT_FALSE(hooks.windowAllowed(*chat.d));
  chat.env["KELVANE_WINDOW_APP"] = "com.openai.codex";

  // A tree marked with a window scope lets the atoms through unchanged.
  capture::Dump scoped;
  scoped.WindowScope = "w";
  scoped.Nodes.resize(1);
  scoped.link();
  chat.d->dump = scoped;
  std::vector<capture::Atom> atoms{capture::plainTextAtom("x", "y")};
  EXPECT_EQ(hooks.scopedChat(*chat.d, atoms, nullptr).size(), 1u);
  EXPECT_EQ(hooks.scopedChat(*chat.d, atoms, nullptr)[0].Name, "x");

  // Without the scope the atoms are replaced by a single notice, and the source drops both its
  // tree and its kept atoms.
  capture::Dump unscoped = scoped;
  unscoped.WindowScope.clear();
  chat.d->dump = unscoped;
  chat.d->atoms = atoms;
  auto gone = hooks.scopedChat(*chat.d, atoms, nullptr);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].Value, capture::kWindowUnavailableText);
  EXPECT_FALSE(chat.d->dump);
  EXPECT_TRUE(chat.d->atoms.empty());

  // A malformed grant together with a locked tree: the locked state is what gets reported, and the
  // tree is kept.
  chat.env["KELVANE_WINDOW_ID"] = "0:1:2";
  capture::Dump locked = scoped;
  locked.Locked = true;
  chat.d->dump = locked;
  auto lock = hooks.scopedChat(*chat.d, atoms, nullptr);
  ASSERT_EQ(lock.size(), 1u);
  EXPECT_EQ(lock[0].Attrs.at("state"), "locked");
  EXPECT_TRUE(chat.d->dump);

  testing::ChatWindow grok("com.apple.Safari");
  grok.d->app = "grokweb";
  grok.env = {{"KELVANE_WINDOW_APP", "com.apple.Safari"}, {"KELVANE_WINDOW_ID", "12:34:56"}};
  EXPECT_FALSE(grok.d->chat().windowAllowed(*grok.d));
  EXPECT_FALSE(grok.d->chat().pinnedChat(*grok.d));
  grok.d->app = "browser";
  EXPECT_TRUE(grok.d->chat().windowAllowed(*grok.d));
  EXPECT_TRUE(grok.d->chat().pinnedBrowser(*grok.d));
}

}  // namespace
}  // namespace apps
