#pragma once
// The chat steps of the job executor: the stop guard, the hand-over of replies, queued
// messages, send now and answers to the chat actions, and the confirmations after a
// send-like press (the echo checks) or a stop (the stop control gone).
#include <memory>

#include "agent/executor.h"
#include "apps/browser_pages.h"
#include "apps/chat_attach.h"

namespace apps {

inline constexpr std::string_view kLinkConfirmedText = "已核对网页地址";
inline constexpr std::string_view kLinkUnconfirmedText = "已点击链接，尚未核对目标网页，请勿重复打开";
inline constexpr std::string_view kNavigateConfirmedText = "当前网页地址已回读匹配，页面内容可能仍在加载";
inline constexpr std::string_view kNavigateUnconfirmedText = "系统已接受打开请求，尚未核对目标网址。请检查浏览器，勿重复提交";

// After a followed link or an opened address of a browser source: the window's address read
// back. None for any other job.
std::optional<wire::JobResult> browserAfterAct(agent::jobRun& r, const LocationProbe& probe = {});

class ChatSteps : public agent::chatSteps {
 public:
  // probe: how the window's address is read back (the source's probe when empty).
  explicit ChatSteps(LocationProbe probe = {}) : location_(std::move(probe)) {}
  std::optional<wire::JobResult> beforeAct(agent::jobRun& r) override;
  std::optional<wire::JobResult> afterPrepare(agent::jobRun& r) override;
  // The Grok and switching checks, the Codex model menu (the choices read after the button's
  // press, a choice read back) and the browser address checks.
  std::optional<wire::JobResult> afterAct(agent::jobRun& r) override;
  bool tarnEcho(const agent::atomMap& before, const agent::atomMap& after) override;
  bool tarnQueueEcho(const agent::atomMap& before, const agent::atomMap& after) override;
  bool stopObserved(const agent::atomMap& before, const agent::atomMap& after) override;

  Attacher attach;

 private:
  LocationProbe location_;
};

// images: what the image attach uses of the image layer (none: uploads and files are refused).
std::shared_ptr<agent::chatSteps> chatSteps(attachImages images = {});

// Conversation and page switching. The identity of the thread row an open acts on: a result
// refuses an ambiguous row or answers a row already open; none keeps the row as opened.
std::optional<wire::JobResult> threadIdentity(agent::jobRun& r);
// The confirmations of a successful switch, none for other acts: the Grok composer or page
// (before every other check), and an Antigravity folder, an opened thread or a pane switch.
std::optional<wire::JobResult> grokSwitchChecks(agent::jobRun& r);
std::optional<wire::JobResult> switchChecks(agent::jobRun& r);

}  // namespace apps
