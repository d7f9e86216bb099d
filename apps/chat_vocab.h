#pragma once
// The chat atoms every chat reader publishes and every chat action, the job executor and
// the views read: their names, the words of their attributes and the status sentences.
#include <string_view>

namespace apps::chat {

// Atom names.
inline constexpr std::string_view kStatus = "status";
inline constexpr std::string_view kFront = "front";
inline constexpr std::string_view kThreads = "threads";
inline constexpr std::string_view kTitle = "title";
inline constexpr std::string_view kMessages = "messages";
inline constexpr std::string_view kMessagesMeta = "messagesMeta";
inline constexpr std::string_view kQueuedMessages = "queuedMessages";
inline constexpr std::string_view kDraft = "draft";
inline constexpr std::string_view kSend = "send";
inline constexpr std::string_view kSendQueue = "sendQueue";
inline constexpr std::string_view kSendNow = "sendNow";
inline constexpr std::string_view kStop = "stop";
inline constexpr std::string_view kComposerStatus = "composerStatus";
inline constexpr std::string_view kQuestion = "question";
inline constexpr std::string_view kQuestionTitle = "questionTitle";
inline constexpr std::string_view kQuestionText = "questionText";
inline constexpr std::string_view kQuestionSend = "questionSend";
inline constexpr std::string_view kQuestionSkip = "questionSkip";
inline constexpr std::string_view kGatewayNotice = "gatewayNotice";
inline constexpr std::string_view kGatewayDetail = "gatewayDetail";
inline constexpr std::string_view kGatewayCheck = "gatewayCheck";
inline constexpr std::string_view kGatewaySetup = "gatewaySetup";
inline constexpr std::string_view kModel = "model";

// Attribute words.
inline constexpr std::string_view kModeImmediate = "immediate";
inline constexpr std::string_view kModeQueue = "queue";
inline constexpr std::string_view kFeedbackTranscript = "transcript_tail";
inline constexpr std::string_view kFeedbackQueue = "queue_strip";
inline constexpr std::string_view kNativeSteer = "native_steer";
inline constexpr std::string_view kStopThenSend = "stop_then_send";
inline constexpr std::string_view kFallbackVideo = "video";
inline constexpr std::string_view kRiskConfirm = "confirm";
inline constexpr std::string_view kSelectionPage = "page";
inline constexpr std::string_view kComposerQueue = "composer_queue";
inline constexpr std::string_view kFromApp = "app";
inline constexpr std::string_view kFromStatusBanner = "AXApplicationStatus";
inline constexpr std::string_view kSubmitAnswer = "answer";

// Values (the locked screen's sentence is the accessibility source's kLockedText).
inline constexpr std::string_view kGrokSparseText = "Grok 当前没有可读会话。可从「会话与控件」将窗口调到前台。";
inline constexpr std::string_view kGrokFrontText = "在 Mac 上唤起 Grok";
inline constexpr std::string_view kNoSingleAreaText = "无法唯一确定会话窗口，请在桌面打开一个会话";
inline constexpr std::string_view kManyConversationsText = "检测到多个对话区域，请先在桌面选择单个会话";
inline constexpr std::string_view kEmbeddedOnlyText = "当前只识别到内嵌网页，请在 Antigravity 打开会话";
inline constexpr std::string_view kNoComposerText = "当前没有唯一可写的会话输入框";
inline constexpr std::string_view kQueueSendText = "排队";
inline constexpr std::string_view kSendQueueText = "排队发送";
inline constexpr std::string_view kSendNowText = "立即发送";

}  // namespace apps::chat
