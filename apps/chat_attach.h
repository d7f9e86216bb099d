#pragma once
// Putting a picture into a chat composer from the phone: a staged upload, the Mac clipboard or
// an image file of the shared folder, checked against the composer the phone saw, cleaned,
// and pasted through the probe (or given as an "@path" reference), with one outcome word and
// a Chinese detail.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/executor.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "capture/atom.h"
#include "capture/driver.h"

namespace capture {
class AXDriver;
}

namespace apps {

inline constexpr size_t kAttachArgMaxBytes = 512;
inline constexpr size_t kProjectImageMaxBytes = size_t{20} << 20;

inline constexpr std::string_view kSingleWindowPasteText =
    "单窗口共享模式不支持粘贴图片，请改用插入 @路径 或关闭单窗口锁定";

// The phone's request, normalised.
struct AttachRequest {
  std::string Source, UploadID, SHA256, Name;
  std::string PNGBytes;  // the clean PNG; empty for the clipboard and for path mode
  bool FromClipboard = false;
  std::optional<int64_t> ChangeCount;
  std::string RelPath;  // cleaned, for the file source
  std::string Mode;
  std::string Rev, Context, Binding;
};

struct AttachOutcome {
  std::string Outcome, Detail;
};

// One way of attaching. Attach runs in the job's task under the app's lock.
class AttachStrategy {
 public:
  virtual ~AttachStrategy() = default;
  virtual AttachOutcome Attach(agent::jobRun& r, capture::Driver& d, const capture::Atom& draft,
                               const AttachRequest& req, base::SysTime deadline) = 0;
  virtual bool Supports(const std::string& app, const AttachRequest& req) = 0;
};

// An "@<relative path>" reference to a project file; nothing is written on the Mac.
class ProjectPathStrategy final : public AttachStrategy {
 public:
  AttachOutcome Attach(agent::jobRun& r, capture::Driver& d, const capture::Atom& draft, const AttachRequest& req,
                       base::SysTime deadline) override;
  bool Supports(const std::string& app, const AttachRequest& req) override;
};

// The probe's reply to pasteImage.
struct pasteImageResult {
  bool verified = false;
  std::string signal;
  int64_t attachments = 0;
};
using pasteImageInvoker =
    std::function<base::Result<pasteImageResult>(capture::AXDriver& d, const base::json::Object& request)>;
// Sends the request to the source's probe and decodes the reply.
base::Result<pasteImageResult> defaultPasteImageInvoker(capture::AXDriver& d, const base::json::Object& request);

// A clean PNG (or the Mac clipboard itself) pasted into the composer, confirmed when the probe
// sees the new thumbnail. Holds the agent's clipboard lock for the whole paste.
class PasteboardImageStrategy final : public AttachStrategy {
 public:
  AttachOutcome Attach(agent::jobRun& r, capture::Driver& d, const capture::Atom& draft, const AttachRequest& req,
                       base::SysTime deadline) override;
  bool Supports(const std::string& app, const AttachRequest& req) override;

  pasteImageInvoker invoke;  // defaultPasteImageInvoker when empty

 private:
  base::Result<pasteImageResult> paste(capture::AXDriver& d, const capture::Atom& draft, const AttachRequest& req,
                                       const std::string& imagePath);
};

// The user text for a failed paste.
std::string attachFailureMessage(const base::Error& e);

// What the attach needs of the image layer: the staged upload taken from the relay (digest and
// content checked) and the normalisation to a clean PNG. Errors are user-facing texts.
struct attachImages {
  std::function<base::Result<std::string>(const std::string& id, const std::string& digest,
                                          std::optional<std::chrono::steady_clock::time_point> deadline)>
      pull;
  std::function<base::Result<std::string>(std::string_view data)> normalize;
};

// The attach hand-over of the executor's chat steps.
class Attacher {
 public:
  attachImages images;
  // Asked in order, the first that supports the request handles it; empty: the default list
  // (ProjectPathStrategy, then PasteboardImageStrategy).
  std::vector<std::shared_ptr<AttachStrategy>> attachStrategies;

  // draft: the job's atom in the executor's last scan, null when absent. Ends in exactly one
  // result of the job.
  wire::JobResult doAttach(agent::jobRun& r, const std::string& app, const capture::Atom* draft);
};

// A picture pasted and confirmed: where it joins the session's visuals.
void noteAttachedImage(const std::string& app, const std::string& context, const std::string& name,
                       const std::string& png);

}  // namespace apps
