/*
 * Carries out one attach job in stages: the composer and its revision are checked first, then the
 * phone's argument, then the image bytes or path are obtained, and last a strategy acts on the
 * filled AttachRequest. Each stage before the strategy can only end the job as "refused"; a
 * strategy may also answer "confirmed", "failed" or "unknown". The paste strategy puts the PNG in
 * a temporary file, takes the host's clipboard lock and sends the probe a request built from the
 * driver's current dump. The draft's ref is an index into that dump, so the two have to come from
 * the same scan.
 */
#include "apps/chat_attach.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>

#include "agent/clipboard.h"
#include "apps/chat_labels.h"
#include "apps/chat_visuals.h"
#include "apps/chat_vocab.h"
#include "capture/ax_driver.h"
#include "capture/probe.h"

namespace apps {
namespace {

using capture::Atom;

constexpr std::string_view kNoComposerText = "当前输入框不可用，未贴图";
constexpr std::string_view kConversationChangedText = "会话已变化，未贴图";
constexpr std::string_view kArgInvalidText = "附带图片参数无效";
constexpr std::string_view kArgMalformedText = "附带图片参数格式错误";
constexpr std::string_view kModeUnsupportedText = "不支持的附带方式";
constexpr std::string_view kExpiredText = "操作已过期，未贴图";
constexpr std::string_view kUploadTicketText = "图片上传凭证无效";
constexpr std::string_view kSourceUnsupportedText = "不支持的图片来源";
constexpr std::string_view kAppUnsupportedText = "当前应用不支持该附带方式";
constexpr std::string_view kNoSharedFolderText = "Mac 未共享项目文件目录";
constexpr std::string_view kFolderChangedText = "共享目录已变化，请回到原项目";
constexpr std::string_view kShareChangedText = "共享目录授权已变化，请重新选择图片";
constexpr std::string_view kProjectMismatchText = "项目标识不匹配，未贴图";
constexpr std::string_view kPathNotAllowedText = "该路径不允许附带";
constexpr std::string_view kNoImageFileText = "找不到该图片文件";
constexpr std::string_view kFileSizeText = "Mac 图片文件超过 20 MB 上限或为空";
constexpr std::string_view kFileReadText = "无法读取 Mac 图片文件";
constexpr std::string_view kNotPasteSourceText = "当前来源不支持直接粘贴图片";
constexpr std::string_view kGrokNotReadyText = "Grok 页面未就绪，未贴图";
constexpr std::string_view kEmptyImageText = "图片数据为空，未贴图";
constexpr std::string_view kTempCreateText = "无法准备临时图片文件";
constexpr std::string_view kTempProtectText = "无法保护临时图片文件";
constexpr std::string_view kTempWriteText = "写入临时图片失败";
constexpr std::string_view kDraftChangedText = "会话或输入框已变化，未贴图";
constexpr std::string_view kPastedText = "已贴入输入框";
constexpr std::string_view kUnverifiedText = "已尝试贴图到输入框，未在界面中确认缩略图，请先查看或刷新，避免重复粘贴";
constexpr std::string_view kUndecodableReplyText = "探针返回无法解析：";
// An error text with this ending earns the paste its one second attempt, after a new sync has
// shown the same composer.
constexpr std::string_view kRebindEnding = "composer-rebind";
constexpr std::string_view kMovedPrefix = "moved：";
// mkstemps replaces the six X's, which must stand directly before the suffix; a different
// extension therefore needs a matching kTempSuffixLen.
constexpr std::string_view kTempPattern = "kelvane-attach-XXXXXX.png";
constexpr int kTempSuffixLen = 4;  // ".png"
constexpr mode_t kTempMode = 0600;

constexpr std::array<std::string_view, 4> kPathApps = {"codex", "claude", "antigravity", "term"};

std::string_view attachAttr(const Atom& a, std::string_view key) { return capture::attrValue(a.Attrs, key); }

bool inList(std::string_view v, const auto& list) { return std::find(list.begin(), list.end(), v) != list.end(); }

// Both bounds are inclusive and the letters are compared as plain ASCII ranges, so the locale has
// no influence.
bool idChars(std::string_view s, size_t lo, size_t hi) {
  if (s.size() < lo || s.size() > hi) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Uppercase digits are rejected, so a digest has just one accepted spelling.
bool lowerHex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The phone's argument object, keys exact.
struct attachArg {
  std::string source, id, uploadId, sha256, name, relPath, project, mode;
  std::optional<int64_t> changeCount;
};

// Gives nullopt for text that is not a JSON object or for a known key of the wrong type. Unknown
// keys are ignored, and a missing or null key leaves its field empty, so the caller has to check
// which fields its source needs.
std::optional<attachArg> decodeAttachArg(std::string_view text) {
  auto v = base::json::parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  attachArg a;
  std::pair<std::string_view, std::string*> texts[] = {{"source", &a.source},   {"id", &a.id},
                                                        {"uploadId", &a.uploadId}, {"sha256", &a.sha256},
                                                        {"name", &a.name},       {"relPath", &a.relPath},
                                                        {"project", &a.project}, {"mode", &a.mode}};
  const base::json::Object& o = v->get_object();
  for (auto& [key, out] : texts) {
    const base::json::Value* f = o.if_contains(key);
    if (!f || f->is_null()) continue;
    if (!f->is_string()) return std::nullopt;
    *out = std::string(f->get_string());
  }
  // The parser may hold a whole number as signed, unsigned or double, so all three are accepted
  // when the value is integral: 5 and 5.0 both give 5, while 5.5 or an unsigned value above
  // INT64_MAX makes the whole argument malformed.
  if (const base::json::Value* c = o.if_contains("changeCount"); c && !c->is_null()) {
    if (c->is_int64()) a.changeCount = c->get_int64();
    else if (c->is_uint64() && c->get_uint64() <= static_cast<uint64_t>(INT64_MAX))
      a.changeCount = static_cast<int64_t>(c->get_uint64());
    else if (c->is_double() && c->get_double() == static_cast<double>(static_cast<int64_t>(c->get_double())))
      a.changeCount = static_cast<int64_t>(c->get_double());
    else
      return std::nullopt;
  }
  return a;
}

// The temporary PNG of one paste, removed whatever the outcome.
class tempImage {
 public:
  // An empty path means no file was created, as with a clipboard paste, and then there is nothing
  // to unlink.
  ~tempImage() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  // Empty on success, else the failure's detail.
  std::string write(const std::string& png) {
    // The error_code overload keeps a missing temporary directory from throwing; /tmp is used
    // instead.
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    std::string tmpl = (dir / std::string(kTempPattern)).string();
    // mkstemps creates and opens the file in one step under an unused name and writes that name
    // back into tmpl, which is why tmpl must be a mutable string.
    int fd = ::mkstemps(tmpl.data(), kTempSuffixLen);
    if (fd < 0) return std::string(kTempCreateText);
    // Stored before the steps that can still fail, so the destructor also removes a file that was
    // only partly prepared.
    path_ = tmpl;
    if (::fchmod(fd, kTempMode) != 0) {
      ::close(fd);
      return std::string(kTempProtectText);
    }
    size_t done = 0;
    // write may take fewer bytes than offered, so the loop continues from done; an interrupted
    // call is repeated, and a zero return counts as failure so that the loop cannot spin.
    while (done < png.size()) {
      ssize_t n = ::write(fd, png.data() + done, png.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fd);
        return std::string(kTempWriteText);
      }
      done += static_cast<size_t>(n);
    }
    // Some file systems report a write error only on close, so the file counts as written only
    // after close succeeds.
    if (::close(fd) != 0) return std::string(kTempWriteText);
    return {};
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

AttachOutcome refusedWith(std::string_view detail) { return {"refused", std::string(detail)}; }

}  // namespace

// Picks the user text by searching the error text for known words, and the order of the tests
// decides when several match. A text with both "剪贴板" and "变化" gets the clipboard message, because
// that test comes before the one for a changed conversation.
std::string attachFailureMessage(const base::Error& e) {
  const std::string t = e.text();
  auto any = [&](std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return t.find(w) != std::string::npos; });
  };
  if (any({"单窗口", "所选窗口"})) return std::string(kSingleWindowPasteText);
  if (any({"剪贴板"})) return "Mac 剪贴板图片已变化或为空，未贴图";
  if (any({"最前", "聚焦", "焦点"})) return "Mac 未能聚焦原输入框，未贴图。请在 Mac 上打开目标窗口";
  if (any({"辅助功能"})) return "Mac 缺少辅助功能权限，未贴图";
  if (base::isMoved(e) || any({"moved", "变化", "切换"})) return "会话或输入框已变化，未贴图，请核对当前会话";
  return "未能贴入图片，原草稿未改动";
}

// Touches neither the composer nor the driver: the reference travels back in the detail, so a
// RelPath of "img/a.png" gives "@img/a.png".
AttachOutcome ProjectPathStrategy::Attach(agent::jobRun&, capture::Driver&, const Atom&, const AttachRequest& req,
                                          base::SysTime) {
  return {"confirmed", "@" + req.RelPath};
}

bool ProjectPathStrategy::Supports(const std::string& app, const AttachRequest& req) {
  return inList(app, kPathApps) && req.Source == "file" && req.Mode == "path" && !req.RelPath.empty();
}

// The source is not looked at: uploads, the clipboard and shared files read as images all arrive
// here, as long as the mode is paste or empty.
bool PasteboardImageStrategy::Supports(const std::string& app, const AttachRequest& req) {
  return agent::pasteApp(app) && (req.Mode.empty() || req.Mode == "paste");
}

base::Result<pasteImageResult> defaultPasteImageInvoker(capture::AXDriver& d, const base::json::Object& request) {
  auto r = capture::probeAt(d.Probe, d.Bundle).call(request);
  if (!r) {
    // A moved refusal becomes a base::moved error so that callers can tell it from other failures.
    // The prefix is cut from its message first; the ending stays intact, which the retry test in
    // Attach relies on.
    if (r.error().code() == capture::kProbeCodeMoved) {
      std::string_view msg = r.error().refusal->Msg;
      if (msg.starts_with(kMovedPrefix)) msg.remove_prefix(kMovedPrefix.size());
      return base::fail(base::moved(msg));
    }
    return base::fail(r.error().err);
  }
  auto v = base::json::parse(*r);
  if (!v || !v->is_object())
    return base::fail(std::string(kUndecodableReplyText) + (v ? "不是 JSON 对象" : v.error().text()));
  const base::json::Object& o = v->get_object();
  pasteImageResult out;
  auto verified = base::json::getBool(o, "verified");
  auto signal = base::json::getString(o, "signal");
  auto attachments = base::json::getInt(o, "attachments");
  // All three fields must decode before any is used, so the defaults of pasteImageResult never
  // stand in for a value missing from the reply.
  if (!verified) return base::fail(std::string(kUndecodableReplyText) + verified.error().text());
  if (!signal) return base::fail(std::string(kUndecodableReplyText) + signal.error().text());
  if (!attachments) return base::fail(std::string(kUndecodableReplyText) + attachments.error().text());
  out.verified = *verified;
  out.signal = *signal;
  out.attachments = *attachments;
  return out;
}

// Builds the probe request from the node that draft.ref points at. A ref outside the current dump,
// or a node with no web area, is reported as moved and nothing is sent.
base::Result<pasteImageResult> PasteboardImageStrategy::paste(capture::AXDriver& d, const Atom& draft,
                                                              const AttachRequest& req, const std::string& imagePath) {
  if (!d.dump || draft.ref < 0 || static_cast<size_t>(draft.ref) >= d.dump->Nodes.size())
    return base::fail(base::movedError());
  const capture::Node& node = d.dump->Nodes[static_cast<size_t>(draft.ref)];
  const capture::Node* area = webAreaOf(node);
  if (!area) return base::fail(base::movedError());
  auto row = d.chat().selectedChatRow(d, area->i);
  if (!row) return base::fail(row.error());
  base::json::Object o;
  o["op"] = "pasteImage";
  o["bundle"] = d.Bundle;
  // The index goes along with the node's role and text, its web area and the selected chat row, so
  // the request describes the target by more than a position in the dump.
  o["idx"] = static_cast<int64_t>(draft.ref);
  o["role"] = node.Role;
  o["label"] = node.text();
  o["chatRoot"] = static_cast<int64_t>(area->i);
  o["chatPage"] = static_cast<int64_t>(*row);
  o["chatURL"] = area->Destination;
  o["windowScope"] = d.dump->WindowScope;
  o["scope"] = d.grokScope;
  o["strict"] = true;
  if (req.FromClipboard) {
    o["fromClipboard"] = true;
    // The expected count is sent only when the phone supplied one; without it the request carries
    // no condition on the clipboard's state.
    if (req.ChangeCount) o["expectedChangeCount"] = *req.ChangeCount;
  }
  // Left out for a clipboard paste, where no temporary file was written and the path is empty.
  if (!imagePath.empty()) o["imagePath"] = imagePath;
  return invoke ? invoke(d, o) : defaultPasteImageInvoker(d, o);
}

// Refuses unsuitable sources and late jobs before creating a file, then pastes under the clipboard
// lock, at most twice. The lock is declared after the file, so it is released before the file is
// removed.
AttachOutcome PasteboardImageStrategy::Attach(agent::jobRun& r, capture::Driver& src, const Atom& draft,
                                              const AttachRequest& req, base::SysTime deadline) {
  auto* d = dynamic_cast<capture::AXDriver*>(&src);
  if (!d) return refusedWith(kNotPasteSourceText);
  std::string only = d->getenv("KELVANE_ONLY_BUNDLE");
  // Three signs of single-window sharing, any of which refuses the paste: the environment names
  // this bundle, a chat is pinned, or the dump has a window scope. The test for an empty bundle
  // keeps an empty variable from matching a driver without one.
  if ((!d->Bundle.empty() && only == d->Bundle) || d->chat().pinnedChat(*d) || (d->dump && !d->dump->WindowScope.empty()))
    return refusedWith(kSingleWindowPasteText);
  if (d->app == "grokweb" && (!d->chat().isolatedSafari(*d) || d->grokScope.empty())) return refusedWith(kGrokNotReadyText);
  // Compares strictly, so a job exactly at its deadline still runs, and the SysTime::max() that
  // doAttach passes for a job without a deadline never expires.
  auto passed = [&] { return r.ex.clock().now() > deadline; };
  if (passed()) return refusedWith(kExpiredText);
  tempImage file;
  if (!req.FromClipboard) {
    if (req.PNGBytes.empty()) return refusedWith(kEmptyImageText);
    if (std::string err = file.write(req.PNGBytes); !err.empty()) return {"failed", err};
  }
  // Held until return, so the sync and the second paste also run under it.
  std::lock_guard clip(r.ex.host.clipboardMu());
  base::Result<pasteImageResult> got = paste(*d, draft, req, file.path());
  if (!got && got.error().text().ends_with(kRebindEnding)) {
    d->forceFullScan();
    agent::syncOut s = r.ex.host.sync(*d);
    auto it = s.atoms.find(std::string(chat::kDraft));
    // Points into s.atoms, so s must outlive the second paste. It is null when the sync failed or
    // found no draft.
    const Atom* fresh = s.err || it == s.atoms.end() ? nullptr : &it->second;
    auto same = [&](std::string_view key) { return attachAttr(*fresh, key) == attachAttr(draft, key); };
    // The test of fresh has to come first, since same() dereferences it. The new atom must match
    // the old one in value, context, binding, rev and uid; rev and context must also be filled,
    // because two missing attributes would compare equal. The deadline is checked again since the
    // sync took time.
    bool accepted = fresh && fresh->Kind == "fill" && attachAttr(*fresh, "disabled").empty() &&
                    fresh->Value == draft.Value && same("context") && same("binding") && same("rev") && same("uid") &&
                    !attachAttr(*fresh, "rev").empty() && !attachAttr(*fresh, "context").empty() && !passed();
    if (!accepted) {
      d->forceFullScan();
      return refusedWith(kDraftChangedText);
    }
    // Uses the fresh atom, whose ref belongs to the new scan; the old ref may now point at another
    // node. A second rebind error is not retried.
    got = paste(*d, *fresh, req, file.path());
  }
  // Asked for whether or not the paste worked, because the attempt may have changed the composer.
  d->forceFullScan();
  if (!got) return {"refused", attachFailureMessage(got.error())};
  if (got->verified) return {"confirmed", std::string(kPastedText)};
  // The probe answered but did not confirm the image, which may still be in the composer;
  // "unknown" keeps this apart from a refusal, after which a repeat would be harmless.
  return {"unknown", std::string(kUnverifiedText)};
}

void noteAttachedImage(const std::string& app, const std::string& context, const std::string& name,
                       const std::string& png) {
  recordSessionVisualImage(app, context, name, png);
}

wire::JobResult Attacher::doAttach(agent::jobRun& r, const std::string& app, const Atom* draft) {
  const wire::Job& job = r.job;
  // Only an enabled fill atom with the draft's name counts as a composer.
  if (!draft || draft->Name != chat::kDraft || draft->Kind != "fill" || !attachAttr(*draft, "disabled").empty())
    return r.finish("refused", std::string(kNoComposerText));
  std::string_view context = attachAttr(*draft, "context");
  // Ties the job to the conversation and revision the phone saw. Empty values are refused
  // separately, so a blank on both sides is not taken for a match.
  if (context.empty() || context != job.Item || job.Rev.empty() || job.Rev != attachAttr(*draft, "rev"))
    return r.finish("refused", std::string(kConversationChangedText));
  if (job.Arg.empty() || job.Arg.size() > kAttachArgMaxBytes) return r.finish("refused", std::string(kArgInvalidText));
  std::optional<attachArg> arg = decodeAttachArg(job.Arg);
  if (!arg) return r.finish("refused", std::string(kArgMalformedText));
  // From here on the mode is either "paste" or "path", so the strategies never see an empty one
  // from this method.
  if (arg->mode.empty()) arg->mode = "paste";
  if (arg->mode != "paste" && arg->mode != "path") return r.finish("refused", std::string(kModeUnsupportedText));
  if (r.expired()) return r.finish("refused", std::string(kExpiredText));

  AttachRequest req;
  req.Source = arg->source;
  req.Mode = arg->mode;
  req.Name = arg->name;
  req.Rev = job.Rev;
  req.Context = std::string(context);
  req.Binding = std::string(attachAttr(*draft, "binding"));
  if (arg->source == "upload") {
    std::string id = arg->id.empty() ? arg->uploadId : arg->id;
    if (!idChars(id, 16, 64) || !lowerHex64(arg->sha256)) return r.finish("refused", std::string(kUploadTicketText));
    // The job's deadline is wall-clock time while pull takes a steady one, so the remaining time
    // is carried over: a deadline 30 s ahead of the executor's clock becomes steady now plus 30 s.
    // A job without a deadline leaves it unset.
    std::optional<std::chrono::steady_clock::time_point> until;
    if (job.Deadline != base::SysTime{})
      until = std::chrono::steady_clock::now() +
              std::chrono::duration_cast<std::chrono::steady_clock::duration>(job.Deadline - r.ex.clock().now());
    base::Result<std::string> bytes = images.pull ? images.pull(id, arg->sha256, until) : base::fail("无法拉取上传图片");
    if (!bytes) return r.finish("refused", bytes.error().text());
    base::Result<std::string> png = images.normalize ? images.normalize(*bytes) : base::fail("图片处理不可用");
    if (!png) return r.finish("refused", png.error().text());
    req.PNGBytes = std::move(*png);
    req.UploadID = std::move(id);
    req.SHA256 = arg->sha256;
  } else if (arg->source == "clipboard") {
    // PNGBytes stays empty for this source, so a confirmed clipboard paste is not added to the
    // session's visuals.
    req.FromClipboard = true;
    req.ChangeCount = arg->changeCount;
  } else if (arg->source == "file") {
    // The shared folder's rules read only what never changes after the source starts, so the
    // files source is used here without its own lock (the chat app's lock is held).
    capture::sharedProject* shared = nullptr;
    for (capture::Driver* d : r.ex.host.drivers())
      if (d->App() == "files") {
        shared = capture::capabilityOf<capture::sharedProject>(*d);
        break;
      }
    if (!shared) return r.finish("refused", std::string(kNoSharedFolderText));
    capture::sharedFolderInfo folder = shared->sharedFolderNow();
    if (folder.project.empty() || !folder.held) return r.finish("refused", std::string(kFolderChangedText));
    // With a share name the phone must send exactly "share.project", for example "s1.demo" for
    // share "s1" and project "demo", and an empty project is refused. Without one, an empty
    // project is accepted and only a differing name is refused.
    if (std::string share = r.ex.host.share(); !share.empty()) {
      if (arg->project != share + "." + folder.project) return r.finish("refused", std::string(kShareChangedText));
    } else if (!arg->project.empty() && arg->project != folder.project) {
      return r.finish("refused", std::string(kProjectMismatchText));
    }
    auto opened = shared->openProjectFile(arg->relPath);
    if (!opened) return r.finish("refused", opened.error());
    if (opened->rel.empty() || opened->secret) return r.finish("refused", std::string(kPathNotAllowedText));
    if (!opened->examined || opened->dir) return r.finish("refused", std::string(kNoImageFileText));
    // Takes the path as openProjectFile returned it, not the phone's text.
    req.RelPath = opened->rel;
    // Path mode needs no image data, so neither the size limit nor the normalisation applies to
    // it.
    if (req.Mode != "path") {
      if (opened->size < 1 || static_cast<size_t>(opened->size) > kProjectImageMaxBytes)
        return r.finish("refused", std::string(kFileSizeText));
      // Asks for one byte more than the limit, 20971521 for a limit of 20971520, so a file that
      // grew after its size was taken shows up as too large instead of being cut off unnoticed.
      auto bytes = shared->readProjectFile(*opened, kProjectImageMaxBytes + 1);
      if (!bytes) return r.finish("refused", std::string(kFileReadText));
      if (bytes->empty() || bytes->size() > kProjectImageMaxBytes) return r.finish("refused", std::string(kFileSizeText));
      base::Result<std::string> png = images.normalize ? images.normalize(*bytes) : base::fail("图片处理不可用");
      if (!png) return r.finish("refused", png.error().text());
      req.PNGBytes = std::move(*png);
    }
  } else {
    return r.finish("refused", std::string(kSourceUnsupportedText));
  }

  std::vector<std::shared_ptr<AttachStrategy>> list = attachStrategies;
  // Fills a local copy, so the member stays empty and the defaults are made anew for each job.
  if (list.empty()) list = {std::make_shared<ProjectPathStrategy>(), std::make_shared<PasteboardImageStrategy>()};
  // The first supporting strategy settles the job, and its refusal is not passed on to the next.
  // With the default list, an upload in path mode finds no supporter and ends in the refusal
  // below.
  for (const auto& s : list) {
    if (!s->Supports(app, req)) continue;
    AttachOutcome out = s->Attach(r, *r.src, *draft, req, job.Deadline == base::SysTime{} ? base::SysTime::max() : job.Deadline);
    // Only a confirmed image whose bytes are at hand is recorded; an "unknown" outcome leaves the
    // session's visuals unchanged.
    if (out.Outcome == "confirmed" && !req.PNGBytes.empty()) noteAttachedImage(app, req.Context, req.Name, req.PNGBytes);
    return r.finish(out.Outcome, out.Detail);
  }
  return r.finish("refused", std::string(kAppUnsupportedText));
}

}  // namespace apps
