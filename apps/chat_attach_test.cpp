#include "apps/chat_attach.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <future>
#include <map>
#include <mutex>

#include "apps/chat_steps.h"
#include "apps/chat_testing.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/files.h"

namespace apps {
namespace {

using namespace std::chrono_literals;
using capture::Atom;

const std::string kDigest(64, 'a');
const std::string kUploadID = "abcdefghijklmnop";  // 16 characters
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "clean";

// The shared folder as the attach sees it: a fixed identity and files by relative path.
class fakeFolder final : public capture::Driver, public capture::sharedProject {
 public:
  base::Result<void> Act(const Atom&, const std::string&, const std::string&) override { return {}; }
  std::string App() override { return "files"; }
  base::Result<std::vector<Atom>> Scan() override { return std::vector<Atom>{}; }
  capture::sharedFolderInfo sharedFolderNow() override { return {"/p", "/p", project, "/home", held}; }
  std::expected<capture::projectFile, std::string> openProjectFile(std::string_view rel) override {
    if (rel.starts_with("../")) return std::unexpected(std::string("它指到这个目录外面去了（符号链接），不打开"));
    capture::projectFile f;
    f.rel = std::string(rel.starts_with("./") ? rel.substr(2) : rel);
    f.real = "/p/" + f.rel;
    f.secret = f.rel.ends_with(".pem");
    auto it = files.find(f.rel);
    f.examined = it != files.end();
    f.dir = f.rel == "docs";
    if (f.examined) f.size = static_cast<int64_t>(it->second);
    return f;
  }
  base::Result<std::string> readProjectFile(const capture::projectFile& f, size_t maxBytes) override {
    ++reads;
    return std::string(std::min(files.at(f.rel), maxBytes), 'x');
  }
  std::string project = "proj1";
  bool held = true;
  std::map<std::string, size_t> files;  // relative path -> size
  int reads = 0;
};

// The recorded window as the probe reports an app shared whole: without a window scope (a
// tree that carries one is a single shared window, where no picture is pasted).
std::vector<Atom> scanWhole(testing::ChatWindow& w, const std::string& window) {
  capture::Dump d = testing::outlineDump(testing::fixtureOutline(window));
  d.WindowScope.clear();
  return w.scan(std::move(d));
}

// The executor's host over the recorded Codex window and the folder; every sync reads the
// window's current outline.
class attachHost final : public agent::execHost {
 public:
  attachHost(testing::ChatWindow& w, fakeFolder& f) : w_(w), f_(f) {}
  std::string share() override { return shareID; }
  std::vector<capture::Driver*> drivers() override { return {w_.d.get(), &f_}; }
  agent::appLock lock(const std::string&, base::SysTime) override { return agent::appLock(mu_); }
  uint64_t coalesceBegin(const std::string&) override { return 0; }
  bool coalesceSuperseded(const std::string&, uint64_t) override { return false; }
  agent::syncOut sync(capture::Driver&) override {
    ++syncs;
    agent::syncOut out;
    for (auto& a : scoped ? w_.scanOutline(testing::fixtureOutline(window)) : scanWhole(w_, window))
      out.atoms[a.Name] = a;
    return out;
  }
  void markWhole(const std::string&) override {}
  void notifyBurst(const std::string&) override {}
  void acted(const std::string&, base::SteadyTime) override {}
  std::chrono::nanoseconds settle() override { return 0ns; }
  void requireLauncher() override {}
  bool privacyPaused() override { return false; }

  std::string window = "codex-ready";
  std::string shareID;
  bool scoped = false;
  int syncs = 0;

 private:
  testing::ChatWindow& w_;
  fakeFolder& f_;
  std::timed_mutex mu_;
};

// What the paste invoker saw: the request objects and the temporary file as it stood.
struct pasteLog {
  std::vector<base::json::Object> requests;
  std::vector<std::string> fileBytes;
  std::vector<unsigned> fileModes;
  std::vector<std::string> paths;
};

struct attachFixture {
  attachFixture() : host(w, folder) {
    folder.files = {{"docs/a.png", 100}, {"empty.png", 0}, {"big.png", kProjectImageMaxBytes + 1},
                    {"edge.png", kProjectImageMaxBytes}, {"id.pem", 10}};
    paste = std::make_shared<PasteboardImageStrategy>();
    paste->invoke = [this](capture::AXDriver&, const base::json::Object& req) -> base::Result<pasteImageResult> {
      log.requests.push_back(req);
      if (auto p = base::json::getString(req, "imagePath"); p && !p->empty()) {
        log.paths.push_back(*p);
        log.fileBytes.push_back(base::files::readBounded(*p, 1 << 20).value_or("<unreadable>"));
        struct stat st {};
        log.fileModes.push_back(::stat(p->c_str(), &st) == 0 ? st.st_mode & 0777 : 0);
      }
      if (replies.empty()) return pasteImageResult{true, "thumbnail", 1};
      auto r = replies.front();
      replies.erase(replies.begin());
      if (r.afterwards) host.window = r.afterwards;
      if (!r.error.empty()) return base::fail(r.error);
      return pasteImageResult{r.verified, "", 1};
    };
    steps = std::make_shared<ChatSteps>();
    steps->attach.attachStrategies = {std::make_shared<ProjectPathStrategy>(), paste};
    steps->attach.images.pull = [this](const std::string& id, const std::string& digest,
                                       std::optional<std::chrono::steady_clock::time_point>) -> base::Result<std::string> {
      pulls.push_back(id + " " + digest);
      if (!pullError.empty()) return base::fail(pullError);
      return std::string("jpeg bytes");
    };
    steps->attach.images.normalize = [this](std::string_view data) -> base::Result<std::string> {
      normalized.push_back(data.size());
      if (!normalizeError.empty()) return base::fail(normalizeError);
      return kPNG;
    };
    for (const Atom& a : scanWhole(w, "codex-ready"))
      if (a.Name == "draft") draft = a;
  }

  wire::JobResult attach(const std::string& arg, std::string rev = "", std::string item = "") {
    agent::executorOptions opt;
    opt.clock = &clock;
    opt.sleep = [this](std::chrono::nanoseconds d) { clock.advance(d); };
    opt.chat = steps;
    agent::Executor ex(host, opt);
    wire::Job j;
    j.ID = "j";
    j.Addr = "codex/draft";
    j.Verb = "attach";
    j.Arg = arg;
    j.Rev = rev.empty() ? std::string(capture::attrValue(draft.Attrs, "rev")) : rev;
    j.Item = item.empty() ? std::string(capture::attrValue(draft.Attrs, "context")) : item;
    j.Deadline = clock.now() + 10s;
    return ex.Do(j);
  }

  struct reply {
    std::string error;
    bool verified = true;
    const char* afterwards = nullptr;  // the window the next scans read
  };
  std::vector<reply> replies;
  std::vector<std::string> pulls;
  std::vector<size_t> normalized;
  std::string pullError, normalizeError;
  pasteLog log;
  testing::ChatWindow w{"com.openai.codex"};
  fakeFolder folder;
  attachHost host;
  base::FakeClock clock;
  std::shared_ptr<PasteboardImageStrategy> paste;
  std::shared_ptr<ChatSteps> steps;
  Atom draft;
};

std::string upload(std::string extra = "") {
  return R"({"source":"upload","id":")" + kUploadID + R"(","sha256":")" + kDigest + "\"" + extra + "}";
}

TEST(ChatAttach, RefusalsBeforeAnythingIsFetchedOrPasted) {
  std::string padded = upload(R"(,"name":")");
  std::string exact = padded + std::string(kAttachArgMaxBytes - padded.size() - 2, 'n') + "\"}";
  ASSERT_EQ(exact.size(), kAttachArgMaxBytes);
  std::string over = padded + std::string(kAttachArgMaxBytes - padded.size() - 1, 'n') + "\"}";
  struct {
    const char* name;
    std::string arg;
    std::string item;  // empty: the draft's context
    std::string outcome, detail;
    int pulls;
  } cases[] = {
      {"another conversation", upload(), "other", "refused", "会话已变化，未贴图", 0},
      {"an empty argument", "", "", "refused", "附带图片参数无效", 0},
      {"513 bytes", over, "", "refused", "附带图片参数无效", 0},
      {"512 bytes", exact, "", "confirmed", "已贴入输入框", 1},
      {"not JSON", "{source:", "", "refused", "附带图片参数格式错误", 0},
      {"a number for a text", R"({"source":"upload","sha256":5})", "", "refused", "附带图片参数格式错误", 0},
      {"an unknown mode", upload(R"(,"mode":"drag")"), "", "refused", "不支持的附带方式", 0},
      {"an unknown source", R"({"source":"camera"})", "", "refused", "不支持的图片来源", 0},
      {"an id of 15 characters", R"({"source":"upload","id":"abcdefghijklmno","sha256":")" + kDigest + "\"}", "",
       "refused", "图片上传凭证无效", 0},
      {"an upper-case digest", R"({"source":"upload","id":")" + kUploadID + R"(","sha256":"A)" + kDigest.substr(1) + "\"}",
       "", "refused", "图片上传凭证无效", 0},
      {"an upload in path mode", upload(R"(,"mode":"path")"), "", "refused", "当前应用不支持该附带方式", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    attachFixture f;
    wire::JobResult r = f.attach(c.arg, "", c.item);
    EXPECT_EQ(r.Outcome, c.outcome);
    EXPECT_EQ(r.Detail, c.detail);
    EXPECT_EQ(static_cast<int>(f.pulls.size()), c.pulls);
    if (c.outcome == "refused") {
      EXPECT_TRUE(f.log.requests.empty());
    }
  }
}

TEST(ChatAttach, AnUploadIsPulledCleanedAndPastedFromAPrivateFileThatGoesAway) {
  attachFixture f;
  wire::JobResult r = f.attach(R"({"source":"upload","uploadId":")" + kUploadID + R"(","sha256":")" + kDigest + "\"}");
  EXPECT_EQ(r.Outcome, "confirmed");
  EXPECT_EQ(r.Detail, "已贴入输入框");
  EXPECT_TRUE(r.Effect.empty());
  ASSERT_EQ(f.pulls, std::vector<std::string>{kUploadID + " " + kDigest});  // uploadId stands in for id
  EXPECT_EQ(f.normalized, std::vector<size_t>{10});
  ASSERT_EQ(f.log.requests.size(), 1u);
  const base::json::Object& req = f.log.requests[0];
  EXPECT_EQ(base::json::getString(req, "op").value(), "pasteImage");
  EXPECT_EQ(base::json::getString(req, "bundle").value(), "com.openai.codex");
  EXPECT_EQ(base::json::getInt(req, "idx").value(), f.draft.ref);
  EXPECT_EQ(base::json::getString(req, "role").value(), "AXTextArea");
  EXPECT_TRUE(base::json::getBool(req, "strict").value());
  EXPECT_GE(base::json::getInt(req, "chatRoot").value(), 0);
  EXPECT_FALSE(req.contains("fromClipboard"));
  EXPECT_EQ(f.log.fileBytes, std::vector<std::string>{kPNG});
  EXPECT_EQ(f.log.fileModes, std::vector<unsigned>{0600});
  ASSERT_EQ(f.log.paths.size(), 1u);
  EXPECT_TRUE(base::files::baseName(f.log.paths[0]).starts_with("kelvane-attach-"));
  EXPECT_FALSE(base::files::exists(f.log.paths[0]));
}

TEST(ChatAttach, PasteOutcomes) {
  struct {
    const char* name;
    std::vector<attachFixture::reply> replies;
    std::string outcome, detail;
    size_t pastes;
  } cases[] = {
      {"verified", {}, "confirmed", "已贴入输入框", 1},
      {"not verified", {{"", false}}, "unknown", "已尝试贴图到输入框，未在界面中确认缩略图，请先查看或刷新，避免重复粘贴", 1},
      {"a rebuilt composer, the same draft after the rescan", {{"moved：composer-rebind"}}, "confirmed", "已贴入输入框", 2},
      {"a rebuilt composer whose draft changed", {{"moved：composer-rebind", true, "codex-sending"}}, "refused",
       "会话或输入框已变化，未贴图", 1},
      {"a rebuilt composer twice", {{"moved：composer-rebind"}, {"moved：composer-rebind"}}, "refused",
       "会话或输入框已变化，未贴图，请核对当前会话", 2},
      {"the clipboard changed", {{"剪贴板已变化"}}, "refused", "Mac 剪贴板图片已变化或为空，未贴图", 1},
      {"the window lost focus", {{"窗口不在最前"}}, "refused", "Mac 未能聚焦原输入框，未贴图。请在 Mac 上打开目标窗口", 1},
      {"an error the probe does not name", {{"timeout"}}, "refused", "未能贴入图片，原草稿未改动", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    attachFixture f;
    f.replies = c.replies;
    wire::JobResult r = f.attach(upload());
    EXPECT_EQ(r.Outcome, c.outcome);
    EXPECT_EQ(r.Detail, c.detail);
    EXPECT_EQ(f.log.requests.size(), c.pastes);
    EXPECT_TRUE(f.w.d->force);  // the effect scans after a paste read a whole tree
    for (const std::string& p : f.log.paths) EXPECT_FALSE(base::files::exists(p));
  }
}

// Whether another thread could take the lock now.
bool lockFree(std::mutex& mu) {
  return std::async(std::launch::async, [&mu] {
           bool free = mu.try_lock();
           if (free) mu.unlock();
           return free;
         }).get();
}

// A source that writes through the clipboard; each act notes whether the lock was held.
class clipboardSource final : public capture::Driver, public capture::probeScans {
 public:
  explicit clipboardSource(std::mutex& mu) : mu_(mu) {}
  base::Result<void> Act(const Atom&, const std::string& verb, const std::string&) override {
    bool free = lockFree(mu_);
    held.push_back(verb + (free ? " free" : " held"));
    return {};
  }
  std::string App() override { return "codex"; }
  base::Result<std::vector<Atom>> Scan() override { return std::vector<Atom>{}; }
  bool unchangedSincePush() override { return false; }
  void setPushed(bool) override {}
  int64_t deferredWork() override { return 0; }
  void forceFullScan() override {}
  bool smallTree() override { return true; }
  bool fullScanBefore(const std::string&, const capture::JobAction&) override { return false; }
  bool setsThroughClipboard() override { return true; }
  std::vector<std::string> held;

 private:
  std::mutex& mu_;
};

TEST(ChatAttach, TheClipboardLockIsHeldForEveryPasteAndEverySet) {
  attachFixture f;
  std::vector<bool> heldDuringPaste;
  auto inner = f.paste->invoke;
  f.paste->invoke = [&](capture::AXDriver& d, const base::json::Object& req) {
    heldDuringPaste.push_back(!lockFree(f.host.clipboardMu()));
    return inner(d, req);
  };
  f.replies = {{"moved：composer-rebind"}};
  EXPECT_EQ(f.attach(upload()).Outcome, "confirmed");
  EXPECT_EQ(heldDuringPaste, (std::vector<bool>{true, true}));  // the retry too
  EXPECT_TRUE(lockFree(f.host.clipboardMu()));  // and released at the end

  agent::Executor ex(f.host);
  clipboardSource src(f.host.clipboardMu());
  for (const char* verb : {"set", "press"}) ASSERT_TRUE(ex.runDriverAct(src, f.draft, verb, "x"));
  EXPECT_EQ(src.held, (std::vector<std::string>{"set held", "press free"}));
}

TEST(ChatAttach, TheClipboardIsPastedByTheProbeItself) {
  attachFixture f;
  wire::JobResult r = f.attach(R"({"source":"clipboard","changeCount":42})");
  EXPECT_EQ(r.Outcome, "confirmed");
  EXPECT_TRUE(f.pulls.empty());
  EXPECT_TRUE(f.normalized.empty());
  ASSERT_EQ(f.log.requests.size(), 1u);
  EXPECT_TRUE(base::json::getBool(f.log.requests[0], "fromClipboard").value());
  EXPECT_EQ(base::json::getInt(f.log.requests[0], "expectedChangeCount").value(), 42);
  EXPECT_FALSE(f.log.requests[0].contains("imagePath"));
}

TEST(ChatAttach, SharingModesRefuseThePaste) {
  {
    attachFixture f;  // a tree scoped to one window
    f.host.scoped = true;
    f.draft = *testing::named(f.w.scanOutline(testing::fixtureOutline("codex-ready")), "draft");
    wire::JobResult r = f.attach(upload());
    EXPECT_EQ(r.Detail, kSingleWindowPasteText);
    EXPECT_TRUE(f.log.requests.empty());
  }
  {
    attachFixture f;
    f.w.env["KELVANE_ONLY_BUNDLE"] = "com.openai.codex";
    wire::JobResult r = f.attach(upload());
    EXPECT_EQ(r.Detail, kSingleWindowPasteText);
    EXPECT_TRUE(f.log.requests.empty());
  }
  {
    attachFixture f;
    f.pullError = "图片已过期或已使用，请重新选择";
    EXPECT_EQ(f.attach(upload()).Detail, "图片已过期或已使用，请重新选择");
    f.pullError.clear();
    f.normalizeError = "图片尺寸超限（30000x30000，最大 8192px 且不超过 36MP）";
    EXPECT_EQ(f.attach(upload()).Detail, f.normalizeError);
    EXPECT_TRUE(f.log.requests.empty());
  }
}

TEST(ChatAttach, ProjectFiles) {
  struct {
    const char* name;
    std::string relPath, mode, project, share;
    bool held;
    std::string outcome, detail;
    int reads;
  } cases[] = {
      {"a path reference", "docs/a.png", "path", "", "", true, "confirmed", "@docs/a.png", 0},
      {"a path reference, cleaned", "./docs/a.png", "path", "proj1", "", true, "confirmed", "@docs/a.png", 0},
      {"a pasted file", "docs/a.png", "", "", "", true, "confirmed", "已贴入输入框", 1},
      {"an empty file", "empty.png", "", "", "", true, "refused", "Mac 图片文件超过 20 MB 上限或为空", 0},
      {"20 MiB + 1", "big.png", "", "", "", true, "refused", "Mac 图片文件超过 20 MB 上限或为空", 0},
      {"exactly 20 MiB", "edge.png", "", "", "", true, "confirmed", "已贴入输入框", 1},
      {"a secret-looking file", "id.pem", "path", "", "", true, "refused", "该路径不允许附带", 0},
      {"a folder", "docs", "path", "", "", true, "refused", "找不到该图片文件", 0},
      {"a missing file", "gone.png", "path", "", "", true, "refused", "找不到该图片文件", 0},
      {"a path out of the folder", "../x.png", "path", "", "", true, "refused", "它指到这个目录外面去了（符号链接），不打开", 0},
      {"a moved folder", "docs/a.png", "path", "", "", false, "refused", "共享目录已变化，请回到原项目", 0},
      {"another project", "docs/a.png", "path", "proj2", "", true, "refused", "项目标识不匹配，未贴图", 0},
      {"under the application, the share's project", "docs/a.png", "path", "s1.proj1", "s1", true, "confirmed",
       "@docs/a.png", 0},
      {"under the application, a bare project", "docs/a.png", "path", "proj1", "s1", true, "refused",
       "共享目录授权已变化，请重新选择图片", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    attachFixture f;
    f.folder.held = c.held;
    f.host.shareID = c.share;
    std::string arg = R"({"source":"file","relPath":")" + c.relPath + "\"";
    if (!c.mode.empty()) arg += R"(,"mode":")" + c.mode + "\"";
    if (!c.project.empty()) arg += R"(,"project":")" + c.project + "\"";
    arg += "}";
    std::string rev = c.share.empty() ? "" : c.share + "." + std::string(capture::attrValue(f.draft.Attrs, "rev"));
    wire::JobResult r = f.attach(arg, rev);
    EXPECT_EQ(r.Outcome, c.outcome);
    EXPECT_EQ(r.Detail, c.detail);
    EXPECT_EQ(f.folder.reads, c.reads);
    if (c.mode == "path") {
      EXPECT_TRUE(f.log.requests.empty());
    }
  }
}

// The app word picks the strategy: Grok takes no path reference, and an app outside both
// lists takes nothing.
TEST(ChatAttach, StrategiesByApp) {
  AttachRequest pathReq;
  pathReq.Source = "file";
  pathReq.Mode = "path";
  pathReq.RelPath = "docs/a.png";
  AttachRequest pasteReq;
  pasteReq.Source = "upload";
  pasteReq.Mode = "paste";
  ProjectPathStrategy path;
  PasteboardImageStrategy paste;
  struct {
    const char* app;
    bool path, paste;
  } cases[] = {{"codex", true, true},   {"claude", true, true}, {"antigravity", true, true},
               {"term", true, false},   {"grok", false, true},  {"grokweb", false, true},
               {"browser", false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(path.Supports(c.app, pathReq), c.path) << c.app;
    EXPECT_EQ(paste.Supports(c.app, pasteReq), c.paste) << c.app;
    EXPECT_FALSE(paste.Supports(c.app, pathReq)) << c.app;
  }
}

TEST(ChatAttach, FailureMessagesFirstMatchWins) {
  struct {
    base::Error err;
    std::string want;
  } cases[] = {
      {base::Error("所选窗口不可用，剪贴板为空"), "单窗口共享模式不支持粘贴图片，请改用插入 @路径 或关闭单窗口锁定"},
      {base::Error("剪贴板已变化，焦点丢失"), "Mac 剪贴板图片已变化或为空，未贴图"},
      {base::Error("无法聚焦"), "Mac 未能聚焦原输入框，未贴图。请在 Mac 上打开目标窗口"},
      {base::Error("缺少辅助功能授权"), "Mac 缺少辅助功能权限，未贴图"},
      {base::movedError(), "会话或输入框已变化，未贴图，请核对当前会话"},
      {base::Error("会话已切换"), "会话或输入框已变化，未贴图，请核对当前会话"},
      {base::Error("broken pipe"), "未能贴入图片，原草稿未改动"},
  };
  for (const auto& c : cases) EXPECT_EQ(attachFailureMessage(c.err), c.want) << c.err.text();
}

}  // namespace
}  // namespace apps
