#include "menubar/core/reports.h"

#include <array>
#include <charconv>
#include <vector>

#include "menubar/core/uuid.h"

namespace kelvane {
namespace {

// Pieces between U+0020 characters; empty pieces dropped (a tab is no separator).
std::vector<std::string_view> pieces(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    size_t j = line.find(' ', i);
    if (j == std::string_view::npos) j = line.size();
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::optional<Source> inScope(std::string_view wire, const SourceSet& scope) {
  for (Source s : scope)
    if (streamID(s) == wire) return s;
  return std::nullopt;
}

// A decimal integer with an optional leading sign.
std::optional<long long> decimal(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty() || text[0] == '+') return std::nullopt;
  long long v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

struct Label {
  std::string_view word, label;
};

constexpr std::array<Label, 19> kApps = {{
    {"codex", "Codex"}, {"claude", "Claude"}, {"grok", "Ravlet"}, {"grokweb", "Grok 网页版"},
    {"antigravity", "Antigravity"}, {"workbuddy", "WorkBuddy AI"}, {"dot", "ChatGPT Dot"},
    {"feishu", "飞书"}, {"wechat", "微信"}, {"slack", "Slack"}, {"boss", "BOSS直聘"},
    {"term", "Terminal"}, {"files", "项目文件"}, {"browser", "浏览器"}, {"ccswitch", "CC Switch"},
    {"clash", "Clash"}, {"tunnel", "本地隧道"}, {"voice", "语音转写"}, {"media", "剪贴板媒体"},
}};

constexpr std::array<Label, 13> kActions = {{
    {"send", "发送消息"}, {"attach", "传图"}, {"stop", "停止生成"}, {"answer", "回答确认"},
    {"draft", "更新草稿"}, {"open", "切换会话"}, {"term", "终端操作"}, {"files", "文件访问"},
    {"tunnel", "打开隧道"}, {"voice", "语音转写"}, {"screen", "窗口画面"}, {"model", "切换模型"},
    {"action", "远控操作"},
}};

constexpr std::array<Label, 6> kOutcomes = {{
    {"confirmed", "已执行"}, {"ok", "已执行"}, {"paused", "隐私拦截"}, {"refused", "已拒绝"},
    {"failed", "执行失败"}, {"unknown", "待核对"},
}};

template <size_t N>
const Label* lookup(const std::array<Label, N>& table, std::string_view word) {
  for (const Label& l : table)
    if (l.word == word) return &l;
  return nullptr;
}

}  // namespace

bool SourceReports::accept(std::string_view line, const SourceSet& scope, base::SteadyTime now,
                           base::SysTime wall) {
  auto p = pieces(line);
  if (p.size() != 3) return false;
  if (p[0] == "source") {
    auto src = inScope(p[1], scope);
    auto state = evidenceFromRaw(p[2]);
    if (!src || !state) return false;
    auto previous = fresh(*src, now);
    seen_[*src] = {*state, now};
    syncedAt_[*src] = wall;
    return previous != state;
  }
  if (p[0] == "threads") {
    auto src = inScope(p[1], scope);
    auto count = decimal(p[2]);
    if (!src || !count || *count < 0) return false;
    auto previous = threads(*src, now);
    threadCounts_[*src] = {*count, now};
    syncedAt_[*src] = wall;
    return previous != count;
  }
  return false;
}

std::optional<SourceEvidence> SourceReports::fresh(Source s, base::SteadyTime now) const {
  auto it = seen_.find(s);
  if (it == seen_.end() || now - it->second.second >= kStateFresh) return std::nullopt;
  return it->second.first;
}

bool SourceReports::expired(Source s, base::SteadyTime now) const {
  return seen_.contains(s) && !fresh(s, now);
}

std::optional<long long> SourceReports::threads(Source s, base::SteadyTime now) const {
  auto it = threadCounts_.find(s);
  if (it == threadCounts_.end() || now - it->second.second >= kThreadsCurrent) return std::nullopt;
  return it->second.first;
}

std::optional<base::SysTime> SourceReports::lastSync(Source s) const {
  auto it = syncedAt_.find(s);
  if (it == syncedAt_.end()) return std::nullopt;
  return it->second;
}

std::string_view rawValue(AuditCategory c) {
  switch (c) {
    case AuditCategory::all: return "全部";
    case AuditCategory::input: return "远控输入";
    case AuditCategory::media: return "传图";
    case AuditCategory::tunnel: return "隧道";
    case AuditCategory::blocked: return "隐私拦截";
  }
  return "";
}

std::optional<AuditEntry> AuditEntry::parse(std::string_view line, base::SysTime at) {
  auto p = pieces(line);
  if (p.size() != 4 || p[0] != "audit") return std::nullopt;
  if (!lookup(kApps, p[1]) || !lookup(kActions, p[2]) || !lookup(kOutcomes, p[3])) return std::nullopt;
  return AuditEntry{randomUUID(), at, std::string(p[1]), std::string(p[2]), std::string(p[3])};
}

std::string_view AuditEntry::appLabel() const {
  const Label* l = lookup(kApps, app);
  return l ? l->label : std::string_view(app);
}

std::string_view AuditEntry::actionLabel() const {
  const Label* l = lookup(kActions, action);
  return l ? l->label : std::string_view("远控操作");
}

std::string_view AuditEntry::outcomeLabel() const {
  const Label* l = lookup(kOutcomes, outcome);
  return l ? l->label : std::string_view("待核对");
}

bool AuditEntry::isBlocked() const {
  return outcome == "paused" || outcome == "refused" || outcome == "failed";
}

AuditCategory AuditEntry::category() const {
  if (outcome == "paused") return AuditCategory::blocked;
  if (action == "attach") return AuditCategory::media;
  if (action == "tunnel" || app == "tunnel") return AuditCategory::tunnel;
  return AuditCategory::input;
}

}  // namespace kelvane
