#include "menubar/core/source.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

TEST(SourceTest, CatalogueRowsInOrder) {
  struct Row {
    Source s;
    std::string_view name, wire, argument;
  };
  const Row rows[] = {
      {Source::files, "项目文件", "files", "files"},
      {Source::codex, "Codex", "codex", "com.openai.codex"},
      {Source::claude, "Claude", "claude", "com.anthropic.claudefordesktop"},
      {Source::grok, "Ravlet", "grok", "com.anysphere.sand"},
      {Source::grokweb, "Grok 网页版", "grokweb", "grokweb"},
      {Source::term, "Terminal", "term", "term"},
      {Source::gravity, "Antigravity", "antigravity", "com.google.antigravity"},
      {Source::workbuddy, "WorkBuddy AI", "workbuddy", "com.workbuddy.workbuddy-ai"},
      {Source::dot, "ChatGPT Dot", "dot", "com.openai.sky.app"},
      {Source::feishu, "飞书", "feishu", "com.electron.lark"},
      {Source::wechat, "微信", "wechat", "com.tencent.xinWeChat"},
      {Source::slack, "Slack", "slack", "com.tinyspeck.slackmacgap"},
      {Source::boss, "BOSS直聘", "boss", "com.zhipin.www"},
      {Source::browser, "浏览器", "browser", "com.google.Chrome"},
      {Source::ccswitch, "CC Switch", "ccswitch", "com.ccswitch.desktop"},
      {Source::clash, "Clash", "clash", "clash"},
  };
  ASSERT_EQ(std::size(rows), kAllSources.size());
  for (size_t i = 0; i < kAllSources.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(kAllSources[i], rows[i].s);
    EXPECT_EQ(rawValue(rows[i].s), rows[i].name);
    EXPECT_EQ(streamID(rows[i].s), rows[i].wire);
    EXPECT_EQ(info(rows[i].s).argument, rows[i].argument);
    EXPECT_FALSE(info(rows[i].s).description.empty());
    EXPECT_EQ(sourceFromRaw(rows[i].name), rows[i].s);
  }
  EXPECT_EQ(info(Source::wechat).symbol, info(Source::slack).symbol);
  EXPECT_TRUE(info(Source::grokweb).description.starts_with("请在 Safari 中打开 "));
  EXPECT_GT(info(Source::grokweb).description.size(), std::string_view("请在 Safari 中打开 ").size());
}

TEST(SourceTest, DecodingIsExact) {
  EXPECT_EQ(sourceFromRaw("Antigravity"), Source::gravity);
  EXPECT_EQ(sourceFromRaw("antigravity"), std::nullopt);
  EXPECT_EQ(sourceFromRaw("codex"), std::nullopt);
  EXPECT_EQ(sourceFromRaw("Codex "), std::nullopt);
  EXPECT_EQ(sourceFromRaw(""), std::nullopt);
}

TEST(SourceTest, EvidenceWordsLabelsAndAttention) {
  const std::set<std::string_view> needy = {"missing", "panes", "restricted", "choosePane", "unreadable",
                                            "unsynced", "noPage", "question", "incomplete", "uncertain"};
  size_t count = 0;
  for (size_t i = 0; i < kEvidenceCount; ++i) {
    auto e = static_cast<SourceEvidence>(i);
    EXPECT_EQ(evidenceFromRaw(rawValue(e)), e);
    EXPECT_EQ(attention(e), needy.contains(rawValue(e))) << rawValue(e);
    count += attention(e);
  }
  EXPECT_EQ(count, needy.size());
  EXPECT_EQ(evidenceFromRaw("choosePane"), SourceEvidence::choosePane);
  EXPECT_EQ(evidenceFromRaw("choosepane"), std::nullopt);
  EXPECT_EQ(label(SourceEvidence::question), "等待回答");
  EXPECT_EQ(label(SourceEvidence::draft), "Mac 有草稿");
  EXPECT_EQ(label(SourceEvidence::folder), "目录可读");
}

}  // namespace
}  // namespace kelvane
