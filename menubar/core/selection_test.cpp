/*
 * Checks selections and workspace presets against real folders in a temporary directory, since
 * folder identity depends on what the file system reports. The first tests cover saved folders and
 * the setters, the middle ones the argument words, access sets and missing folders, and the last
 * ones presets: their names, the round trip, inconsistent fields and the JSON file. Most are
 * tables of cases in which a result and an error text are compared as one string.
 */
#include "menubar/core/selection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/testing.h"
#include "menubar/core/testing.h"
#include "menubar/core/uuid.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;

using kelvane::testing::errorOf;

// Each test gets its own temporary directory. dir() returns the resolved path because the code
// under test stores resolved paths; if the temporary directory itself lay behind a link, comparing
// with the plain path would fail.
class SelectionTest : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string dir(std::string_view name) {
    std::string p = tmp / name;
    fs::create_directories(p);
    return resolvedPath(p);
  }
};

TEST_F(SelectionTest, FolderIdentity) {
  std::string d = dir("proj");
  auto saved = SavedFolder::of(d);
  ASSERT_TRUE(saved) << errorOf(saved);
  EXPECT_EQ(saved->path, d);
  EXPECT_EQ(errorOf(saved->checked()), "<ok>");
  // A link to the folder saves the folder itself.
  fs::create_directory_symlink(d, tmp / "link");
  EXPECT_EQ(SavedFolder::of(tmp / "link"), saved);

  // The new folder is made while the old one still exists, so it cannot take its file number.
  fs::create_directory(tmp / "proj.new");
  fs::remove(d);
  // With the path gone the folder is unusable; "replaced" needs another directory in its place.
  EXPECT_EQ(errorOf(saved->checked()), "目录不可用，请重新选择");
  fs::rename(tmp / "proj.new", d);
  // The path is the same as before and only the directory's identity differs, which is what must
  // be noticed. The text ends with the base name, not the full path.
  EXPECT_EQ(errorOf(saved->checked()), "目录已被替换，请重新选择 proj");

  EXPECT_EQ(errorOf(SavedFolder::of("/")), "目录不可用，请重新选择");
  EXPECT_EQ(errorOf(SavedFolder::of(tmp / "absent")), "目录不可用，请重新选择");
  // Nothing of this name is expected in the working directory, so the path stays relative and is
  // refused for that.
  EXPECT_EQ(errorOf(SavedFolder::of("relative")), "目录不可用，请重新选择");
  std::string file = tmp / "file";
  base::testing::writeFile(file, "x");
  EXPECT_EQ(errorOf(SavedFolder::of(file)), "目录不可用，请重新选择");
}

// The identity is assigned after the setter each time, since the setter would wipe it. Clearing
// the terminal's folder with nullopt must forget the identity just as picking another folder does.
TEST_F(SelectionTest, PickingAFolderAnewForgetsItsIdentity) {
  Selection s;
  s.setFileDirectory(dir("a"));
  s.savedFiles = *SavedFolder::of(dir("a"));
  s.setFileDirectory(dir("b"));
  EXPECT_FALSE(s.savedFiles);
  s.setTerminalDirectory(dir("a"));
  s.savedTerminal = *SavedFolder::of(dir("a"));
  s.setTerminalDirectory(std::nullopt);
  EXPECT_FALSE(s.savedTerminal);
}

TEST_F(SelectionTest, Arguments) {
  std::string proj = dir("proj");
  fs::create_directory_symlink(proj, tmp / "via");
  struct Case {
    std::string name;
    SourceSet enabled;
    std::string browser;
    std::optional<std::string> files;
    std::string want;  // words joined by spaces, or the error
  };
  // The second case lists browser, codex, files but expects files, codex, browser: the words
  // follow the catalogue, not the order of selection. The web chat is refused only together with
  // Safari. The last case leaves the browser empty, which does no harm as that source is off, and
  // shows the default identifier used for grok.
  const Case cases[] = {
      {"none", {}, "com.google.Chrome", {}, "至少选择一个共享来源"},
      {"catalogue order", {Source::browser, Source::codex, Source::files}, "com.apple.Safari", proj,
       "files:" + proj + " com.openai.codex com.apple.Safari"},
      {"link resolved", {Source::files}, "com.google.Chrome", tmp / "via", "files:" + proj},
      {"web chat with Chrome", {Source::grokweb, Source::browser}, "com.google.Chrome", {},
       "grokweb com.google.Chrome"},
      {"web chat with Safari", {Source::grokweb, Source::browser}, "com.apple.Safari", {},
       "Grok 网页版和 Safari 只能同时启用一项"},
      {"no folder", {Source::files}, "com.google.Chrome", {}, "请选择可读取的项目目录"},
      {"root folder", {Source::files}, "com.google.Chrome", "/", "请选择可读取的项目目录"},
      {"gone folder", {Source::files}, "com.google.Chrome", tmp / "gone", "请选择可读取的项目目录"},
      {"the rest", {Source::gravity, Source::clash, Source::term, Source::ccswitch, Source::grok}, "",
       {}, "com.anysphere.sand term com.google.antigravity com.ccswitch.desktop clash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Selection s;
    s.enabled = c.enabled;
    s.browser = c.browser;
    s.setFileDirectory(c.files);
    auto words = s.arguments();
    // Words and error text end up in one string, so a single expectation covers both outcomes.
    std::string got;
    if (words) {
      for (const auto& w : *words) got += (got.empty() ? "" : " ") + w;
    } else {
      got = words.error().text();
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(SelectionTest, SavedIdentitiesAreCheckedFirst) {
  std::string proj = dir("proj");
  Selection s;
  s.enabled = {Source::files, Source::term};
  s.setFileDirectory(proj);
  // The path is right but volume 1 and inode 2 are made up, so the folder counts as replaced.
  s.savedFiles = SavedFolder{proj, 1, 2};
  EXPECT_EQ(errorOf(s.arguments()), "目录已被替换，请重新选择 proj");
  s.savedFiles.reset();
  // The path does not exist, so the check fails before any identity is compared. savedFiles was
  // reset first because its error would be reported ahead of this one.
  s.savedTerminal = SavedFolder{tmp / "gone", 1, 2};
  EXPECT_EQ(errorOf(s.arguments()), "目录不可用，请重新选择");
  s.enabled.erase(Source::term);  // a saved terminal of a source not shared is not checked
  EXPECT_EQ(errorOf(s.arguments()), "<ok>");
}

TEST_F(SelectionTest, AccessSets) {
  WindowGrant codex{"com.openai.codex", "12:3:1700000000000", "Codex", std::nullopt};
  WindowGrant cropped = codex;
  // Only the presence of a crop matters to the access sets, not its numbers.
  cropped.crop = "0.1,0.1,0.5,0.5,100,100";
  struct Case {
    std::string name;
    SourceSet enabled;
    std::optional<WindowGrant> window;
    bool pictureOnly;
    SourceSet needs;
    SourceSet independent;
    bool keepsGrant;
  };
  // In each row the needed and the independent sources together make up the enabled ones. A plain
  // Codex grant ("controls too") still needs the permission, so independent() loses both Codex and
  // the grant. In "grant of another app" the Codex grant spares Codex but not Claude. In the last
  // row the granted application is not shared, so the grant is dropped.
  const Case cases[] = {
      {"free sources", {Source::files, Source::term, Source::clash}, {}, false, {}, {Source::files, Source::term, Source::clash}, false},
      {"always", {Source::grokweb, Source::ccswitch}, {}, false, {Source::grokweb, Source::ccswitch}, {}, false},
      {"picture only", {Source::codex, Source::files}, codex, true, {}, {Source::codex, Source::files}, true},
      {"cropped", {Source::codex}, cropped, false, {}, {Source::codex}, true},
      {"controls too", {Source::codex, Source::files}, codex, false, {Source::codex}, {Source::files}, false},
      {"grant of another app", {Source::codex, Source::claude}, codex, true, {Source::claude}, {Source::codex}, true},
      {"grant without its app", {Source::claude}, codex, true, {Source::claude}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Selection s;
    s.enabled = c.enabled;
    s.window = c.window;
    s.pictureOnly = c.pictureOnly;
    EXPECT_EQ(s.accessibilitySources(), c.needs);
    EXPECT_EQ(s.needsAccessibility(), !c.needs.empty());
    Selection ind = s.independent();
    EXPECT_EQ(ind.enabled, c.independent);
    EXPECT_EQ(ind.window.has_value(), c.keepsGrant);
    // When no grant is left, pictureOnly must be off as well; when one is kept, either value is
    // allowed.
    EXPECT_TRUE(c.keepsGrant || !ind.pictureOnly);
  }
  Selection s;
  s.enabled = {Source::grok, Source::browser, Source::files, Source::term};
  s.grok = std::string(kQuorlBundle);
  s.browser = std::string(kSafariBundle);
  // Files and the terminal are enabled too but add no bundle, and the two picked applications
  // appear by their chosen identifiers.
  EXPECT_EQ(s.visualBundles(), (std::set<std::string>{"com.dunmere.ravlet.quorl", "com.apple.Safari"}));
}

TEST_F(SelectionTest, MissingDirectory) {
  Selection s;
  s.enabled = {Source::term};
  // The terminal alone needs no folder until project mode is switched on.
  EXPECT_FALSE(s.missingDirectory());
  s.projectMode = true;
  EXPECT_TRUE(s.missingDirectory());
  s.setTerminalDirectory(dir("t"));
  EXPECT_FALSE(s.missingDirectory());
  s.enabled.insert(Source::files);
  // The terminal's folder does not make up for the missing files folder.
  EXPECT_TRUE(s.missingDirectory());
}

TEST_F(SelectionTest, WorkspaceNames) {
  // Each of these characters takes three bytes in UTF-8, so 48 of them are 144 bytes: a limit
  // counted in bytes would refuse the first case.
  std::string han48, han49;
  for (int i = 0; i < 48; ++i) han48 += "字";
  han49 = han48 + "字";
  struct Case {
    std::string name;
    std::string want;  // the stored name, or the error
  };
  // The first case also has a newline, a space and an ideographic space around the name, which are
  // trimmed before counting. The tab inside "a\tb" is not at an end, so it stays and is refused as
  // a control character. The accented name has 49 code points but 48 characters.
  const Case cases[] = {
      {" \n" + han48 + "\u3000 ", han48},
      {han49, "请输入 1 到 48 个字符的工作区名称"},
      {"", "请输入 1 到 48 个字符的工作区名称"},
      {" \t\n ", "请输入 1 到 48 个字符的工作区名称"},
      {"a\tb", "请输入 1 到 48 个字符的工作区名称"},
      {"e\u0301" + std::string(47, 'x'), "e\u0301" + std::string(47, 'x')},  // 48 characters
      {"日常 work", "日常 work"},
  };
  Selection s;
  s.enabled = {Source::codex};
  for (const Case& c : cases) {
    auto w = LocalWorkspace::make(c.name, s);
    EXPECT_EQ(w ? w->name : w.error().text(), c.want) << c.name;
  }
}

TEST_F(SelectionTest, WorkspaceFromSelectionAndBack) {
  std::string files = dir("files"), term = dir("term");
  Selection s;
  s.enabled = {Source::term, Source::files, Source::codex};
  s.setFileDirectory(files);
  s.setTerminalDirectory(term);
  s.projectMode = true;
  s.browser = std::string(kSafariBundle);
  auto w = LocalWorkspace::make("work", s);
  ASSERT_TRUE(w) << errorOf(w);
  // Sources were given as term, files, codex; the preset holds them in catalogue order.
  EXPECT_EQ(w->sources, (std::vector<Source>{Source::files, Source::codex, Source::term}));
  EXPECT_EQ(w->files, SavedFolder::of(files));
  EXPECT_TRUE(w->project);
  EXPECT_TRUE(canonicalUUID(w->id));
  auto back = w->selection();
  ASSERT_TRUE(back) << errorOf(back);
  EXPECT_EQ(back->enabled, s.enabled);
  EXPECT_EQ(back->fileDirectory(), files);
  // The identity has to survive the way back, or a folder replaced later would go unnoticed.
  EXPECT_EQ(back->savedFiles, w->files);
  EXPECT_EQ(back->savedTerminal, w->terminal);
  EXPECT_TRUE(back->projectMode);
  // The preset has no field for this, so the restored selection has the default.
  EXPECT_TRUE(back->tunnelEnabled);

  Selection grant = s;
  grant.window = WindowGrant{"com.openai.codex", "1:2:3", "t", std::nullopt};
  EXPECT_EQ(errorOf(LocalWorkspace::make("w", grant)), "工作区不能保存单窗口或裁切授权，请先移除窗口选择");
  Selection missing = s;
  // The terminal is shared in project mode, so clearing its folder makes the selection incomplete.
  missing.setTerminalDirectory(std::nullopt);
  EXPECT_EQ(errorOf(LocalWorkspace::make("w", missing)), "请先补充所选来源的目录");
  Selection none;
  // With no source no folder is missing, so the failure comes from arguments().
  EXPECT_EQ(errorOf(LocalWorkspace::make("w", none)), "至少选择一个共享来源");
}

TEST_F(SelectionTest, InconsistentPresets) {
  auto files = *SavedFolder::of(dir("f"));
  auto term = *SavedFolder::of(dir("t"));
  // The empty id does not matter, as selection() never reads it. This preset must pass, so that
  // each case below fails through its own change alone.
  LocalWorkspace good{"", "w", {Source::files, Source::term}, files, term, true, "com.google.Chrome", "com.anysphere.sand"};
  ASSERT_EQ(errorOf(good.selection()), "<ok>");
  struct Case {
    std::string name;
    void (*change)(LocalWorkspace&);
  };
  // Each change breaks one agreement between fields. "project without term" also removes the
  // terminal's folder, so only the project flag is left over; "terminal without term" clears the
  // flag instead, so only the folder is.
  const Case cases[] = {
      {"browser", [](LocalWorkspace& w) { w.browser = "org.mozilla.firefox"; }},
      {"grok", [](LocalWorkspace& w) { w.grok = "com.example.other"; }},
      {"files without its source", [](LocalWorkspace& w) { w.sources = {Source::term}; }},
      {"files source without folder", [](LocalWorkspace& w) { w.files.reset(); }},
      {"project without terminal", [](LocalWorkspace& w) { w.terminal.reset(); }},
      {"project without term", [](LocalWorkspace& w) { w.sources = {Source::files}; w.terminal.reset(); }},
      {"terminal without term", [](LocalWorkspace& w) { w.sources = {Source::files}; w.project = false; }},
  };
  for (const Case& c : cases) {
    LocalWorkspace w = good;
    c.change(w);
    EXPECT_EQ(errorOf(w.selection()), "工作区内容无效，请重新选择来源") << c.name;
  }
  // The fields agree with each other here, so the consistency check passes and the later call to
  // arguments() reports the empty list.
  LocalWorkspace empty = good;
  empty.sources = {};
  empty.files.reset();
  empty.terminal.reset();
  empty.project = false;
  EXPECT_EQ(errorOf(empty.selection()), "至少选择一个共享来源");
}

TEST_F(SelectionTest, WorkspacesFile) {
  std::string home = dir("home");
  std::string path = home + "/workspaces-v1.json";
  auto none = LocalWorkspace::load(home);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Loading must not create the file.
  EXPECT_FALSE(fs::exists(path));

  auto f = *SavedFolder::of(dir("f"));
  // The two presets differ in having a folder, in browser and in grok, and one name is not ASCII,
  // so the round trip covers both the present and the absent form.
  std::vector<LocalWorkspace> list = {
      {randomUUID(), "甲", {Source::files, Source::gravity}, f, std::nullopt, false, "com.google.Chrome", "com.anysphere.sand"},
      {randomUUID(), "b", {Source::codex}, std::nullopt, std::nullopt, false, "com.apple.Safari", "com.dunmere.ravlet.quorl"},
  };
  ::umask(0);  // the mode must not depend on the umask
  auto stored = LocalWorkspace::store(list, home);
  ::umask(022);
  ASSERT_TRUE(stored) << errorOf(stored);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = base::testing::readFile(path);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // Sources are stored under their raw names, which sourceFromRaw() must recognise when the file
  // is read.
  EXPECT_NE(text.find("\"sources\":[\"项目文件\",\"Antigravity\"]"), std::string::npos) << text;
  // Neither preset has a terminal folder, so the key must not appear, not even as null.
  EXPECT_EQ(text.find("\"terminal\""), std::string::npos);
  EXPECT_EQ(LocalWorkspace::load(home), list);
}

TEST_F(SelectionTest, BadWorkspacesFilesChangeNothing) {
  std::string home = dir("home");
  std::string path = home + "/workspaces-v1.json";
  const std::string id = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
  // Builds an entry that is valid apart from what the caller puts in. extra goes in just before
  // the closing brace, so it has to begin with a comma.
  auto entry = [](std::string id, std::string sources, std::string extra = "") {
    return "{\"id\":\"" + id + "\",\"name\":\"n\",\"sources\":[" + sources +
           "],\"project\":false,\"browser\":\"com.google.Chrome\",\"grok\":\"com.anysphere.sand\"" + extra + "}";
  };
  struct Case {
    std::string name, text, error;
  };
  // An empty error means that loading must succeed. "codex" fails because source names match in
  // exact case, the stored one being "Codex". For the same reason "Files" is not "files", so its
  // value 7 is ignored. The entry with only an id gets past that field and stops at the next one
  // read, the name.
  const Case cases[] = {
      {"duplicate ids", "[" + entry(id, "\"Codex\"") + "," + entry(id, "\"Claude\"") + "]", "工作区列表包含重复标识"},
      {"same id in another case", "[" + entry(id, "\"Codex\"") + "," + entry("6f9619ff-8b86-d011-b42d-00c04fc964ff", "\"Claude\"") + "]",
       "工作区列表包含重复标识"},
      {"unknown source", "[" + entry(id, "\"codex\"") + "]", "工作区文件无法读取：sources"},
      {"not an array", "{}", "工作区文件无法读取：array"},
      {"missing key", "[{\"id\":\"" + id + "\"}]", "工作区文件无法读取：name"},
      {"unknown key ignored", "[" + entry(id, "\"Codex\"", ",\"Files\":7") + "]", ""},
      {"bad folder", "[" + entry(id, "\"Codex\"", ",\"files\":{\"path\":\"/x\",\"volume\":-1,\"inode\":2}") + "]",
       "工作区文件无法读取：volume"},
      {"bad id", "[" + entry("nope", "\"Codex\"") + "]", "工作区文件无法读取：id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::writeFile(path, c.text);
    ::chmod(path.c_str(), 0644);
    auto got = LocalWorkspace::load(home);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << errorOf(got);
    } else {
      EXPECT_EQ(errorOf(got), c.error);
    }
    // Text, mode and folder listing together show that loading wrote nothing. The mode was set to
    // 0644, which differs from the 0600 that store() uses, so a rewrite of the same text would
    // still show, and a leftover temporary file would appear in the listing.
    EXPECT_EQ(base::testing::readFile(path), c.text);
    struct stat st {};
    ::stat(path.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(home)) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"workspaces-v1.json"});
  }
  // Text that is not JSON fails in the parser, before any key is read; only the failure is
  // checked, not its wording.
  base::testing::writeFile(path, "[not json");
  EXPECT_FALSE(LocalWorkspace::load(home));
}

}  // namespace
}  // namespace kelvane
