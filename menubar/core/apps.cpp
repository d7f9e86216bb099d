#include "menubar/core/apps.h"

#include "base/utf8.h"

namespace kelvane::RunningAppInspector {
namespace {


bool containsClash(const RunningApp& a) {
  return base::utf8::lower(a.name).find("clash") != std::string::npos ||
         base::utf8::lower(a.bundleID).find("clash") != std::string::npos;
}

}  // namespace

std::string bundleID(Source s, const Selection& selection) {
  switch (s) {
    case Source::files: return "com.apple.finder";
    case Source::grok: return selection.grok;
    case Source::grokweb: return std::string(kSafariBundle);
    case Source::term: return "com.apple.Terminal";
    case Source::browser: return selection.browser;
    case Source::clash: return "clash";
    default: return std::string(info(s).argument);
  }
}

std::map<Source, AppRuntimeStatus> snapshot(RunningApps& apps, const Selection& selection) {
  std::vector<RunningApp> running;
  for (RunningApp& a : apps.list())
    if (!a.terminated) running.push_back(std::move(a));
  std::map<Source, AppRuntimeStatus> out;
  for (Source s : kAllSources) {
    AppRuntimeStatus st;
    st.bundleID = bundleID(s, selection);
    if (s == Source::files) {
      st.running = true;
    } else if (s == Source::clash) {
      for (const RunningApp& a : running)
        st.running |= containsClash(a) || base::utf8::lower(a.name).find("mihomo") != std::string::npos;
    } else {
      const RunningApp *firstActive = nullptr, *firstShown = nullptr, *first = nullptr;
      for (const RunningApp& a : running) {
        if (a.bundleID.empty() || a.bundleID != st.bundleID) continue;
        if (!first) first = &a;
        if (!firstShown && !a.hidden) firstShown = &a;
        if (!firstActive && a.active) firstActive = &a;
      }
      const RunningApp* pick = firstActive ? firstActive : firstShown ? firstShown : first;
      if (pick) {
        st.running = true;
        st.active = pick->active;
        st.hidden = pick->hidden;
        st.pid = pick->pid;
      }
    }
    out[s] = st;
  }
  return out;
}

std::optional<std::string> activate(RunningApps& apps, Opener& opener, Source s, const Selection& selection) {
  if (s == Source::files) {
    if (!selection.fileDirectory()) return "请先选择项目文件目录";
    opener.open(*selection.fileDirectory(), [](std::optional<std::string>) {});
    return std::nullopt;
  }
  std::vector<RunningApp> running;
  for (RunningApp& a : apps.list())
    if (!a.terminated) running.push_back(std::move(a));
  if (s == Source::clash) {
    for (const RunningApp& a : running) {
      if (containsClash(a)) {
        apps.activate(a.pid);
        return std::nullopt;
      }
    }
    return "未检测到正在运行的 Clash 桌面客户端";
  }
  std::string id = bundleID(s, selection);
  const RunningApp* pick = nullptr;
  for (const RunningApp& a : running) {
    if (a.bundleID != id) continue;
    if (!pick) pick = &a;
    if (!a.hidden) {
      pick = &a;
      break;
    }
  }
  if (pick) {
    apps.unhide(pick->pid);
    apps.activate(pick->pid);
    return std::nullopt;
  }
  if (auto where = apps.locate(id)) {
    opener.open(*where, [](std::optional<std::string>) {});
    return std::nullopt;
  }
  return "本机未找到 " + std::string(rawValue(s)) + " 应用（" + id + "）";
}

std::optional<std::string> troubleshootingTip(Source s, const std::optional<AppRuntimeStatus>& runtime,
                                              const std::optional<SourceEvidence>& evidence, bool runningSession,
                                              bool accessibilityReady, bool signatureConflict) {
  if (!isFree(s) && !accessibilityReady)
    return signatureConflict ? "检测到旧签名授权冲突：请在「设置 → 权限检查」中移除旧条目并重新授权"
                             : "需先在系统设置中授予 Kelvane「辅助功能」权限";
  if (runtime && !runtime->running && s != Source::files && s != Source::term)
    return "应用尚未启动，点击「激活窗口」可尝试拉起";
  if (runtime && runtime->hidden) return "应用窗口当前处于隐藏状态，点击「激活窗口」将其带到前台";
  if (!runningSession || !evidence) return std::nullopt;
  switch (*evidence) {
    case SourceEvidence::missing: return "所选目录不可读或已被移动，请停止共享后重新选择目录";
    case SourceEvidence::restricted: return "终端受权限限制，请点击「在 Mac 打开」确认系统弹窗";
    case SourceEvidence::content: return "已读取正文，暂未定位到输入框：请切到可输入会话并确保窗口未完全遮挡";
    case SourceEvidence::threads: return "已发现会话列表，请在手机端或本机点开一个具体会话以绑定输入框";
    case SourceEvidence::choosePane: return "检测到多个分栏，请在手机端选择要继续的分栏";
    case SourceEvidence::unreadable:
      return "未能读取窗口树：窗口可能被最小化、位于其他桌面空间或被遮挡，点击「激活窗口」后重扫";
    case SourceEvidence::unsynced: return "同步暂时受阻，请检查中继网络连接";
    case SourceEvidence::noPage:
      if (s == Source::grokweb) return "请在 Safari 聚焦窗口打开 " + std::string(kWebChatHost) + " 页面后再点击「立即重扫」";
      return "请在浏览器中打开可阅读网页，避免空白页或系统页";
    case SourceEvidence::incomplete: return "Mac 上存在超长草稿未读全，请先在桌面核对，避免远程覆盖";
    case SourceEvidence::uncertain: return "未能匹配停止按钮，建议切回桌面核对当前任务进度";
    default: return std::nullopt;
  }
}

}  // namespace kelvane::RunningAppInspector
