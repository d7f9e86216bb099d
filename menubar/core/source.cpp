#include "menubar/core/source.h"

namespace kelvane {
namespace {


struct Row {
  std::string_view name, wire, symbol, description, argument;
};

constexpr std::array<Row, kSourceCount> kCatalogue = {{
    {"项目文件", "files", "folder.fill", "浏览目录、预览文件及编辑小文本", "files"},
    {"Codex", "codex", "chevron.left.forwardslash.chevron.right", "会话、输入区与操作按钮", "com.openai.codex"},
    {"Claude", "claude", "sparkle", "桌面客户端的聊天和控件", "com.anthropic.claudefordesktop"},
    {"Ravlet", "grok", "circle.hexagongrid.fill", "桌面应用窗口中的控件", kRavletBundle},
    {"Grok 网页版", "grokweb", "globe", "请在 Safari 中打开 ", "grokweb"},
    {"Terminal", "term", "terminal.fill", "可用本机权限运行命令，访问项目外文件", "term"},
    {"Antigravity", "antigravity", "triangle.fill", "编辑器与任务操作", "com.google.antigravity"},
    {"WorkBuddy AI", "workbuddy", "briefcase.fill", "桌面 AI 工作台与任务控件", "com.workbuddy.workbuddy-ai"},
    {"ChatGPT Dot", "dot", "circle.fill", "菜单栏浮窗助手控件", "com.openai.sky.app"},
    {"飞书", "feishu", "bubble.left.and.bubble.right.fill", "飞书会话与工作控件（敏感动作需确认）", "com.electron.lark"},
    {"微信", "wechat", "message.fill", "微信控件（发送/转账等需确认）", "com.tencent.xinWeChat"},
    {"Slack", "slack", "message.fill", "Slack 控件（发送、删除需确认）", "com.tinyspeck.slackmacgap"},
    {"BOSS直聘", "boss", "person.crop.rectangle.fill", "BOSS直聘招聘控件（发简历/换微信等需确认）", "com.zhipin.www"},
    {"浏览器", "browser", "safari.fill", "浏览器窗口与网页，可包含私人内容", kChromeBundle},
    {"CC Switch", "ccswitch", "arrow.left.arrow.right", "查看并切换供应商，不共享编辑表单", "com.ccswitch.desktop"},
    {"Clash", "clash", "network", "查看流量，切换代理模式与节点", "clash"},
}};

struct EvidenceRow {
  std::string_view raw, label;
  bool attention;
};

constexpr std::array<EvidenceRow, kEvidenceCount> kEvidence = {{
    {"folder", "目录可读", false},      {"missing", "检查项目目录", true},
    {"pane", "已找到窗格", false},      {"panes", "请选择窗格", true},
    {"empty", "可新建终端", false},     {"restricted", "检查终端权限", true},
    {"editor", "已找到输入框", false},  {"content", "已读取正文", false},
    {"threads", "已读取会话", false},   {"choosePane", "请选择分栏", true},
    {"picture", "仅共享画面", false},   {"controls", "已读取控件", false},
    {"unreadable", "未读到内容", true}, {"unsynced", "同步失败", true},
    {"noPage", "检查当前网页", true},   {"question", "等待回答", true},
    {"incomplete", "草稿未读全", true}, {"uncertain", "需核对状态", true},
    {"stoppable", "可停止生成", false}, {"draft", "Mac 有草稿", false},
}};

const Row& row(Source s) { return kCatalogue[static_cast<size_t>(s)]; }
const EvidenceRow& row(SourceEvidence e) { return kEvidence[static_cast<size_t>(e)]; }

}  // namespace

std::string_view rawValue(Source s) { return row(s).name; }

std::optional<Source> sourceFromRaw(std::string_view raw) {
  for (Source s : kAllSources)
    if (row(s).name == raw) return s;
  return std::nullopt;
}

std::string_view streamID(Source s) { return row(s).wire; }

SourceInfo info(Source s) {
  const Row& r = row(s);
  std::string description(r.description);
  if (s == Source::grokweb) description += kWebChatHost;
  return {r.symbol, std::move(description), r.argument};
}

std::string_view rawValue(SourceEvidence e) { return row(e).raw; }

std::optional<SourceEvidence> evidenceFromRaw(std::string_view raw) {
  for (size_t i = 0; i < kEvidenceCount; ++i)
    if (kEvidence[i].raw == raw) return static_cast<SourceEvidence>(i);
  return std::nullopt;
}

std::string_view label(SourceEvidence e) { return row(e).label; }
bool attention(SourceEvidence e) { return row(e).attention; }

}  // namespace kelvane
