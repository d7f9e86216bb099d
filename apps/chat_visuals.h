#pragma once
// Conversation visuals: files on the Mac that a conversation's messages name (images,
// pages, diagrams, documents), listed for the phone and fetched one by one. Only files
// inside the home folder or /tmp, outside hidden folders, are ever listed or read; a file is
// opened without following links and checked again after opening.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "capture/atom.h"
#include "wire/fetch.h"

namespace capture {
class AXDriver;
}  // namespace capture

namespace apps {

inline constexpr size_t kVisualImageMaxBytes = 20 << 20;
inline constexpr size_t kVisualOtherMaxBytes = 2 << 20;
inline constexpr size_t kTxVisualStoreMax = 120;
inline constexpr size_t kTxVisualsPerIndex = 24;
inline constexpr size_t kVisualPathsPerText = 16;
inline constexpr size_t kVisualsIndexMax = 60;
inline constexpr int kVisualDefaultWidth = 960;

inline constexpr std::string_view kVisualsBodyText = "视觉清单请求无效";
inline constexpr std::string_view kVisualPictureOnlyText = "单窗口画面模式不支持读取会话产物";
inline constexpr std::string_view kVisualConvText = "会话标识无效";
inline constexpr std::string_view kVisualConvMissingText = "找不到该会话产物目录";
inline constexpr std::string_view kVisualBodyText = "视觉内容请求无效";
inline constexpr std::string_view kVisualIdText = "产物标识无效";
inline constexpr std::string_view kVisualRingMissingText = "该图片已过期或不在本机缓存中";
inline constexpr std::string_view kVisualTxMissingText = "找不到该对话产物文件";
inline constexpr std::string_view kVisualTxUnreadableText = "无法读取该对话产物文件";
inline constexpr std::string_view kVisualBrainMissingText = "找不到该会话产物";
inline constexpr std::string_view kVisualUnreadableDocText = "无法读取该文档";
inline constexpr std::string_view kVisualUnreadableImageText = "无法读取该图片";
inline constexpr std::string_view kVisualInteractiveText = "交互网页请使用安全隧道预览打开";
inline constexpr std::string_view kMermaidSummary = "Mermaid 图表文件 · 点击交互查看";

struct VisualItem {
  std::string ID;
  std::string Kind;    // image, html or markdown
  std::string Source;  // assistant, user or pasted
  std::string Name;
  std::string Summary;
  std::string MIME;
  int64_t Bytes = 0;
  int Width = 0;
  int Height = 0;
  int64_t ModifiedAt = 0;  // ms since the epoch
  std::string ConvID;
  int PreviewPort = 0;
  std::string PreviewPath;
  std::string relPath;   // not sent
  std::string realPath;  // not sent

  base::json::Object json() const;
};

struct VisualKind {
  std::string kind, mime;
};
// By the text after the last "." of the base name, lower-cased.
std::optional<VisualKind> visualExtKindMIME(std::string_view name);
bool isMermaidExt(std::string_view name);
bool isSVGExt(std::string_view name);
size_t visualSizeLimit(std::string_view kind);

// ^[a-z0-9_-]{8,48}$
bool validVisualID(std::string_view id);
// A UUID.
bool validConvID(std::string_view id);
std::string txVisualID(std::string_view realPath);

// The cleaned path equals the cleaned folder or lies below it.
bool pathWithinDir(std::string_view dir, std::string_view path);
// The real path of a path a message names, when it may be listed: inside the real home
// folder or /tmp, no hidden segment but .gemini and .user_uploaded, not a secret file.
std::optional<std::string> allowedTranscriptVisualPath(std::string_view text, std::string_view home);
// Names that look like keys or credentials (kept out whatever their extension).
bool secretVisualName(std::string_view base, std::string_view realPath);

// The absolute paths a text names (file:// dropped), left to right, at most 16.
std::vector<std::string> visualPathsIn(std::string_view text);

// Width and height from the header of a PNG, JPEG or GIF; 0, 0 otherwise.
std::pair<int, int> imageDimensions(std::string_view header);
std::pair<int, int> readImageDimensions(const std::string& path);
std::string readVisualSummary(const std::string& path);

// Reads a listed file: opened without following links, a regular file within its kind's
// limit, and still the same file at the same real path after opening.
base::Result<std::string> readVisualFile(const VisualItem& v);

// The transcript visual store: the last 120 listed, by identity.
void storeTxVisual(const VisualItem& v);
std::optional<VisualItem> txVisual(std::string_view id);
void clearTxVisuals();  // tests

// The conversation texts of a source's last chat reading, replaced whole at each reading
// (a fetch reads one consistent copy while the scan goes on).
void rememberTranscript(const capture::AXDriver& d, const std::vector<capture::Atom>& atoms);
std::shared_ptr<const std::vector<std::string>> transcriptTexts(const capture::AXDriver& d);

std::vector<VisualItem> listTranscriptVisuals(const capture::AXDriver& d);

// The Antigravity store root of a bundle (empty: none); the conversation catalog sets it.
using GravityRootFn = std::function<std::string(std::string_view bundle)>;
void setGravityStoreRoot(GravityRootFn fn);
std::string gravityStoreRoot(std::string_view bundle);
// <root>/antigravity/brain/<conversation>, links resolved, when it is a folder.
std::optional<std::string> gravityBrainDir(std::string_view bundle, std::string_view convID);
std::string brainVisualID(std::string_view convID, std::string_view relPath);
// The artifacts of a conversation and the pictures the user uploaded into it, newest first.
std::vector<VisualItem> listGravityBrainVisuals(std::string_view bundle, std::string_view convID);

// The Antigravity conversation catalog as the visuals use it: every conversation's id, project
// name, title and last change (as text). None when no catalog can be loaded.
struct GravityCatalogConv {
  std::string ID, ProjectName, Title, LastModified;
};
using GravityCatalogFn = std::function<std::optional<std::vector<GravityCatalogConv>>(std::string_view bundle)>;
void setGravityCatalog(GravityCatalogFn fn);
std::optional<std::vector<GravityCatalogConv>> gravityCatalog(std::string_view bundle);
// The catalog conversation that a pane's title (and project) names best; empty when none.
std::string resolveGravityConvIDByTitle(std::string_view bundle, std::string_view project, std::string_view title);

// The Antigravity pane on screen, set by its adapter at each scan; a conversation id that is
// not a UUID is looked up by the pane's title.
struct VisualCtx {
  std::string convID, project, title, paneKey;
};
void setActiveGravityVisualCtx(const capture::AXDriver& d, VisualCtx ctx);
VisualCtx activeVisualCtx(const capture::AXDriver& d);

// A short text that changes when the conversation's visuals may have changed: the brain
// folder's times of the Antigravity pane on screen and the pictures attached from the phone
// to this conversation. Empty in picture-only mode or when there is nothing to watch.
std::string visualSignature(const capture::AXDriver& d, std::string_view context);
// The signature (and the pane's conversation) on the first messagesMeta atom.
std::vector<capture::Atom> attachVisualSig(const capture::AXDriver& d, std::vector<capture::Atom> atoms,
                                           std::string_view context);

// Down-scaling of a picture to a largest side, as JPEG (sips on the Mac).
class VisualScaler {
 public:
  virtual ~VisualScaler() = default;
  virtual base::Result<std::string> resize(std::string_view data, int target) = 0;
};
// The platform's scaler; it refuses where no image tool exists.
VisualScaler& systemVisualScaler();

// The in-process codec, handed in by cmd/ (the image layer sits beside this one): a PNG, JPEG
// or GIF scaled by nearest neighbour to a longer side of at most `largest`, as JPEG of quality
// 82, with its size then. Unset: nothing is scaled in process.
struct VisualJpeg {
  std::string data;
  int width = 0, height = 0;
};
using VisualJpegCodec = std::function<base::Result<VisualJpeg>(std::string_view data, int largest)>;
void setVisualJpegCodec(VisualJpegCodec codec);
base::Result<VisualJpeg> scaleVisualToJpeg(std::string_view data, int largest);

// An attached picture joins the ring as JPEG of at most 1280 pixels a side.
inline constexpr int kRingVisualMaxSide = 1280;
// The image attach's picture, compressed, into the ring for this app and conversation; the
// ring id, or empty when the picture cannot be compressed or is too large.
std::string recordSessionVisualImage(const std::string& app, const std::string& context, const std::string& name,
                                     std::string_view data);

int numVisualWidth(std::optional<std::string_view> text, int def);
wire::FetchOut serveVisualImageBytes(std::string data, const std::string& mime, int width, int height, int target,
                                     VisualScaler& scaler);

struct ringVisualItem;
// A picture of the ring as an index item: an image "pasted" from the phone.
VisualItem ringVisual(const ringVisualItem& r);

wire::FetchResult fetchVisualsIndex(capture::AXDriver& d, const wire::FetchQuery& query, const std::string& body);
wire::FetchResult fetchVisualItem(capture::AXDriver& d, const wire::FetchQuery& query, const std::string& body,
                                  VisualScaler& scaler = systemVisualScaler());

}  // namespace apps
