/*
 * Turns the user's choice of sources into the agent's argument words and access sets, and converts
 * it to and from named presets kept as JSON. LocalWorkspace::make() validates a Selection and
 * records the identity of its folders; LocalWorkspace::selection() goes back, comparing those
 * identities with the disk before it hands out a Selection. Both finish their checks with
 * Selection::arguments(), so its rules hold for presets too. load() and store() move whole lists
 * through decodeWorkspaces() and encodeWorkspaces(). Failures are returned as texts for the user,
 * and a malformed file's text ends with the key at fault.
 */
#include "menubar/core/selection.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "base/json.h"
#include "base/utf8.h"
#include "menubar/core/problem.h"
#include "menubar/core/text.h"
#include "menubar/core/uuid.h"

namespace kelvane {
namespace {

constexpr std::string_view kFolderUnusable = "目录不可用，请重新选择";
// Ends in a space because checked() appends the folder's name.
constexpr std::string_view kFolderReplaced = "目录已被替换，请重新选择 ";
constexpr std::string_view kNoSource = "至少选择一个共享来源";
constexpr std::string_view kWebAndSafari = "Grok 网页版和 Safari 只能同时启用一项";
constexpr std::string_view kFilesUnreadable = "请选择可读取的项目目录";
constexpr std::string_view kBadName = "请输入 1 到 48 个字符的工作区名称";
constexpr std::string_view kNoWindowPresets = "工作区不能保存单窗口或裁切授权，请先移除窗口选择";
constexpr std::string_view kPresetNeedsFolders = "请先补充所选来源的目录";
constexpr std::string_view kPresetInvalid = "工作区内容无效，请重新选择来源";
constexpr std::string_view kDuplicateIds = "工作区列表包含重复标识";
constexpr std::string_view kFileUnreadable = "工作区文件无法读取";

// Expects a path already resolved by the caller. An empty string fails the first test, so "no
// folder chosen" and "folder not readable" come out the same.
bool readableDir(const std::string& path) {
  struct stat st {};
  return path.starts_with('/') && path != "/" && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         ::access(path.c_str(), R_OK) == 0;
}

using base::json::Object;
using base::json::Value;

// The keys must stay the ones folderField() reads.
Value folderValue(const SavedFolder& f) {
  Object o;
  o["path"] = f.path;
  o["volume"] = f.volume;
  o["inode"] = f.inode;
  return o;
}

base::Error bad(std::string_view what) { return base::Error(std::string(kFileUnreadable) + "：" + std::string(what)); }

// Keys match exactly, as the file is our own.
base::Result<std::string> textField(const Object& o, std::string_view key) {
  const Value* v = o.if_contains(key);
  if (!v || !v->is_string()) return base::fail(bad(key));
  return std::string(v->as_string());
}

// A non-negative number may be held as signed or unsigned, so both forms are taken. A missing,
// negative or non-integer value fails with the key's name.
base::Result<uint64_t> numberField(const Object& o, std::string_view key) {
  const Value* v = o.if_contains(key);
  if (v && v->is_uint64()) return v->as_uint64();
  if (v && v->is_int64() && v->as_int64() >= 0) return static_cast<uint64_t>(v->as_int64());
  return base::fail(bad(key));
}

// A missing key and null both mean "no folder"; another type is an error. A fault inside the
// object is reported by the inner key, so a volume of -1 under "files" gives "volume".
base::Result<std::optional<SavedFolder>> folderField(const Object& o, std::string_view key) {
  const Value* v = o.if_contains(key);
  if (!v || v->is_null()) return std::optional<SavedFolder>();
  if (!v->is_object()) return base::fail(bad(key));
  const Object& f = v->as_object();
  auto path = textField(f, "path");
  if (!path) return base::fail(path.error());
  auto volume = numberField(f, "volume");
  if (!volume) return base::fail(volume.error());
  auto inode = numberField(f, "inode");
  if (!inode) return base::fail(inode.error());
  return std::optional<SavedFolder>(SavedFolder{*path, *volume, *inode});
}

// Checks the shape of one entry only and stops at the first fault in reading order; whether
// sources and folders fit together is left to LocalWorkspace::selection(). Keys it does not ask
// for are ignored.
base::Result<LocalWorkspace> workspaceOf(const Value& v) {
  if (!v.is_object()) return base::fail(bad("workspace"));
  const Object& o = v.as_object();
  LocalWorkspace w;
  auto id = textField(o, "id");
  if (!id) return base::fail(id.error());
  // Keeping the id in canonical form lets decodeWorkspaces() find two ids that differ only in
  // letter case by comparing strings.
  auto canonical = canonicalUUID(*id);
  if (!canonical) return base::fail(bad("id"));
  w.id = *canonical;
  auto name = textField(o, "name");
  if (!name) return base::fail(name.error());
  w.name = *name;
  const Value* sources = o.if_contains("sources");
  if (!sources || !sources->is_array()) return base::fail(bad("sources"));
  for (const Value& s : sources->as_array()) {
    // Stays empty both for a value that is not a string and for an unknown name, so one test
    // refuses both.
    std::optional<Source> src;
    if (s.is_string()) src = sourceFromRaw(std::string_view(s.as_string()));
    if (!src) return base::fail(bad("sources"));
    w.sources.push_back(*src);
  }
  auto files = folderField(o, "files");
  if (!files) return base::fail(files.error());
  w.files = *files;
  auto terminal = folderField(o, "terminal");
  if (!terminal) return base::fail(terminal.error());
  w.terminal = *terminal;
  const Value* project = o.if_contains("project");
  if (!project || !project->is_bool()) return base::fail(bad("project"));
  w.project = project->as_bool();
  auto browser = textField(o, "browser");
  if (!browser) return base::fail(browser.error());
  w.browser = *browser;
  auto grok = textField(o, "grok");
  if (!grok) return base::fail(grok.error());
  w.grok = *grok;
  return w;
}

bool hasSource(const std::vector<Source>& list, Source s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

std::string resolvedPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf)) return buf;
  // Without an existing target only the text is tidied: "/a/../b/" becomes "/b/" and then "/b".
  // The size test keeps "/" itself. A relative path that does not exist stays relative, which
  // SavedFolder::of() then refuses.
  std::string norm = std::filesystem::path(path).lexically_normal().string();
  if (norm.size() > 1 && norm.ends_with('/')) norm.pop_back();
  return norm;
}

base::Result<SavedFolder> SavedFolder::of(const std::string& dir) {
  // Resolving first means that a link is saved as the folder it points to, and that a link to "/"
  // is refused like "/" itself.
  std::string path = resolvedPath(dir);
  struct stat st {};
  if (!path.starts_with('/') || path == "/" || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      ::access(path.c_str(), R_OK) != 0)
    return failProblem(std::string(kFolderUnusable));
  // Device and inode number together tell this directory from another one later put at the same
  // path.
  return SavedFolder{path, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// Takes the identity anew and compares all three parts. A folder that is gone or unreadable gives
// of()'s error; one swapped for another at the same path has a different inode and gives the
// "replaced" text.
base::Result<std::string> SavedFolder::checked() const {
  auto fresh = of(path);
  if (!fresh) return base::fail(fresh.error());
  if (*fresh == *this) return path;
  return failProblem(std::string(kFolderReplaced) + base::files::baseName(path));
}

void Selection::setFileDirectory(std::optional<std::string> dir) {
  fileDirectory_ = std::move(dir);
  // Because of this reset, a saved identity has to be assigned after the setter, as
  // LocalWorkspace::selection() does.
  savedFiles.reset();
}

void Selection::setTerminalDirectory(std::optional<std::string> dir) {
  terminalDirectory_ = std::move(dir);
  savedTerminal.reset();
}

// The terminal needs a folder only in project mode; shared files need one in either mode.
bool Selection::missingDirectory() const {
  return (has(Source::files) && !fileDirectory_) || (has(Source::term) && projectMode && !terminalDirectory_);
}

base::Result<std::vector<std::string>> Selection::arguments() const {
  // Identities are compared before anything else, so a replaced folder is reported ahead of the
  // other problems. A folder whose source is not enabled is not looked at.
  if (has(Source::files) && savedFiles)
    if (auto c = savedFiles->checked(); !c) return base::fail(c.error());
  if (has(Source::term) && savedTerminal)
    if (auto c = savedTerminal->checked(); !c) return base::fail(c.error());
  if (enabled.empty()) return failProblem(std::string(kNoSource));
  if (has(Source::browser) && has(Source::grokweb) && browser == kSafariBundle)
    return failProblem(std::string(kWebAndSafari));
  std::vector<std::string> words;
  for (Source s : enabled) {
    switch (s) {
      case Source::files: {
        // No folder becomes an empty path, which readableDir() refuses.
        std::string path = fileDirectory_ ? resolvedPath(*fileDirectory_) : std::string();
        if (!readableDir(path)) return failProblem(std::string(kFilesUnreadable));
        words.push_back("files:" + path);
        break;
      }
      // This source and the browser stand for an application the user picks, so the word is the
      // chosen identifier and not the catalogue's.
      case Source::grok: words.push_back(grok); break;
      case Source::browser: words.push_back(browser); break;
      // The terminal takes this branch too: its word carries no folder, unlike "files:".
      default: words.emplace_back(info(s).argument);
    }
  }
  return words;
}

// The application whose windows can be pictured for a source, or none. In the default branch the
// catalogue's argument doubles as the bundle identifier, as with "com.openai.codex".
std::optional<std::string> Selection::visualBundle(Source s) const {
  switch (s) {
    case Source::files:
    case Source::grokweb:
    case Source::term:
    case Source::ccswitch:
    case Source::clash: return std::nullopt;
    case Source::grok: return grok;
    case Source::browser: return browser;
    default: return std::string(info(s).argument);
  }
}

std::set<std::string> Selection::visualBundles() const {
  std::set<std::string> out;
  for (Source s : enabled)
    if (auto b = visualBundle(s)) out.insert(*b);
  return out;
}

SourceSet Selection::accessibilitySources() const {
  SourceSet out;
  for (Source s : enabled) {
    // Tested before isFree() and the grant, so these two need the permission whatever the window
    // state is.
    if (s == Source::grokweb || s == Source::ccswitch) {
      out.insert(s);
      continue;
    }
    if (isFree(s)) continue;
    // A window grant replaces the permission only for its own application, and only when it is
    // cropped or limited to pictures. With a picture-only grant for Codex, Codex drops out of the
    // set while Claude stays in it.
    bool pictureGrant = window && window->bundle == visualBundle(s) && (window->crop || pictureOnly);
    if (!pictureGrant) out.insert(s);
  }
  return out;
}

Selection Selection::independent() const {
  Selection copy = *this;
  // The set is computed from the unchanged original, so erasing from the copy cannot affect the
  // loop.
  for (Source s : accessibilitySources()) copy.enabled.erase(s);
  // A grant must not outlive its application: a Codex grant with neither crop nor pictureOnly
  // leaves Codex in need of the permission, so Codex is erased and the grant goes with it.
  // pictureOnly is cleared as well, since it qualifies the grant.
  if (copy.window && !copy.visualBundles().contains(copy.window->bundle)) {
    copy.window.reset();
    copy.pictureOnly = false;
  }
  return copy;
}

base::Result<LocalWorkspace> LocalWorkspace::make(std::string_view name, const Selection& selection) {
  std::string_view trimmed = base::utf8::trimSpace(name);
  // The limit counts graphemes, not bytes: "e" with a combining accent is one character.
  size_t chars = graphemes(trimmed).size();
  bool control = false;
  // Runs on the trimmed name, so a newline at either end is dropped while a tab in the middle is
  // refused.
  base::utf8::forEach(trimmed, [&](char32_t c, std::string_view, bool) { control |= base::utf8::isControl(c); });
  if (chars < 1 || chars > kWorkspaceNameMaxChars || control) return failProblem(std::string(kBadName));
  // A grant's id holds a pid and a launch time, so it names one running window and would mean
  // nothing in a preset opened later.
  if (selection.window || selection.pictureOnly) return failProblem(std::string(kNoWindowPresets));
  // Comes before arguments(), which does not look for a missing terminal folder and has a less
  // specific text for missing files.
  if (selection.missingDirectory()) return failProblem(std::string(kPresetNeedsFolders));
  // Only the error matters here; the words are dropped.
  if (auto a = selection.arguments(); !a) return base::fail(a.error());
  LocalWorkspace w;
  w.id = randomUUID();
  w.name = std::string(trimmed);
  w.sources.assign(selection.enabled.begin(), selection.enabled.end());
  if (selection.has(Source::files) && selection.fileDirectory()) {
    auto f = SavedFolder::of(*selection.fileDirectory());
    if (!f) return base::fail(f.error());
    w.files = *f;
  }
  // The terminal's folder is kept even outside project mode, if one is set.
  if (selection.has(Source::term) && selection.terminalDirectory()) {
    auto f = SavedFolder::of(*selection.terminalDirectory());
    if (!f) return base::fail(f.error());
    w.terminal = *f;
  }
  // project without the terminal source would be refused by selection(), so it is stored as false.
  w.project = selection.has(Source::term) && selection.projectMode;
  w.browser = selection.browser;
  w.grok = selection.grok;
  return w;
}

base::Result<Selection> LocalWorkspace::selection() const {
  // The fields must agree: a files folder exactly when files are shared; with the terminal source,
  // project requires a folder; without it, neither project nor folder. Browser and grok must be
  // known identifiers even when their sources are off.
  bool term = hasSource(sources, Source::term);
  bool consistent = (browser == kChromeBundle || browser == kSafariBundle) &&
                    (grok == kRavletBundle || grok == kQuorlBundle) &&
                    files.has_value() == hasSource(sources, Source::files) &&
                    (term ? (!project || terminal.has_value()) : (!project && !terminal));
  if (!consistent) return failProblem(std::string(kPresetInvalid));
  Selection s;
  s.enabled = SourceSet(sources.begin(), sources.end());
  s.projectMode = term && project;
  s.browser = browser;
  s.grok = grok;
  if (files) {
    auto dir = files->checked();
    if (!dir) return base::fail(dir.error());
    // The order matters: the setter clears savedFiles, so the identity is put back after it. The
    // terminal below follows the same order.
    s.setFileDirectory(*dir);
    s.savedFiles = files;
  }
  if (terminal) {
    auto dir = terminal->checked();
    if (!dir) return base::fail(dir.error());
    s.setTerminalDirectory(*dir);
    s.savedTerminal = terminal;
  }
  // Catches what the fields alone do not show, such as an empty source list or the web chat
  // together with Safari.
  if (auto a = s.arguments(); !a) return base::fail(a.error());
  return s;
}

std::string encodeWorkspaces(const std::vector<LocalWorkspace>& list) {
  base::json::Array arr;
  for (const LocalWorkspace& w : list) {
    Object o;
    o["id"] = w.id;
    o["name"] = w.name;
    base::json::Array sources;
    for (Source s : w.sources) sources.emplace_back(rawValue(s));
    o["sources"] = std::move(sources);
    // A missing folder is left out instead of written as null; folderField() reads both as none.
    if (w.files) o["files"] = folderValue(*w.files);
    if (w.terminal) o["terminal"] = folderValue(*w.terminal);
    o["project"] = w.project;
    o["browser"] = w.browser;
    o["grok"] = w.grok;
    arr.emplace_back(std::move(o));
  }
  return base::json::encode(arr);
}

base::Result<std::vector<LocalWorkspace>> decodeWorkspaces(std::string_view text) {
  auto v = base::json::parse(text);
  if (!v) return base::fail(base::wrap(v.error(), kFileUnreadable));
  if (!v->is_array()) return base::fail(bad("array"));
  std::vector<LocalWorkspace> out;
  std::set<std::string> ids;
  // One bad entry fails the whole list, so a caller cannot mistake part of the file for all of it
  // and store that back.
  for (const Value& e : v->as_array()) {
    auto w = workspaceOf(e);
    if (!w) return base::fail(w.error());
    out.push_back(std::move(*w));
  }
  for (const LocalWorkspace& w : out)
    if (!ids.insert(w.id).second) return failProblem(std::string(kDuplicateIds));
  return out;
}

base::Result<std::vector<LocalWorkspace>> LocalWorkspace::load(const std::string& home) {
  auto text = base::files::readBounded(base::files::join(home, kWorkspacesFile), kWorkspacesMaxBytes);
  // Only a missing file counts as an empty list. Other read errors are passed on, so presets that
  // cannot be read are not taken for none.
  if (!text && text.error().is(base::ErrorKind::notFound)) return std::vector<LocalWorkspace>();
  if (!text) return base::fail(text.error());
  return decodeWorkspaces(*text);
}

base::Result<void> LocalWorkspace::store(const std::vector<LocalWorkspace>& list, const std::string& home) {
  base::files::WriteOptions opt;
  opt.mode = 0600;
  return base::files::writeAtomic(base::files::join(home, kWorkspacesFile), encodeWorkspaces(list), opt);
}

}  // namespace kelvane
