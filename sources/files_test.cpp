/*
 * Drives the shared-folder source against real temporary folders, with a fake clock, a change feed
 * the test fills and a canned index search. Tests lay files on disk, call Scan, Act or Fetch, then
 * compare atoms, JSON answers or refusal codes with what the disk holds. The fixture builds its
 * driver on first use, so the undo folder has to be set before the first call, and dropping the
 * driver plays a restart over the same disk. Tests without the fixture check the path, sorting,
 * caching, hashing and identity helpers directly.
 */
#include "sources/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <latch>
#include <thread>
#include <set>

#include "base/json.h"
#include "base/log.h"
#include "base/testing.h"
#include "sources/files_project.h"
#include "sources/testing.h"

namespace sources {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using base::testing::TempDir;
using sources::testing::atomNamed;
using base::testing::writeFile;
using namespace std::chrono_literals;

// Sets a path's modification time to now minus age.
void age(const std::string& path, std::chrono::seconds ago) {
  struct timespec ts[2];
  ::clock_gettime(CLOCK_REALTIME, &ts[0]);
  // Works from the real clock, because the times of files just written come from the kernel; the
  // fixture's fake clock has no say in them.
  ts[0].tv_sec -= ago.count();
  // Access and modification time get the same value, and with the no-follow flag a link is dated
  // itself, not its target.
  ts[1] = ts[0];
  ::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

// A shared folder "proj" in a fake home, the feed a list the test sets, a fake clock.
struct files : ::testing::Test {
  TempDir home;
  std::string root = home / "proj";
  // Starts at the real present so that fresh files look fresh to the driver. It then stands still
  // until a test advances it, which makes the time limits exact.
  base::FakeClock clock{std::chrono::system_clock::now()};
  std::vector<std::string> feed;
  // While set, the feed fails with this text; clearing it makes the feed answer with the list
  // again.
  std::optional<std::string> feedErr;
  // Counts calls of the feed, not scans, so the difference between the two shows the throttle at
  // work.
  int asked = 0;
  programRun spot;  // the index search's run; not started unless a test sets it
  std::vector<std::string> spotArgv;
  std::string undoDir;  // undo records in memory only while empty
  // Empty until src() is first called. After a reset the next call builds a new driver that knows
  // only what is on disk, while the clock, feed and counters of the fixture carry on.
  std::unique_ptr<FilesDriver> d;

  files() {
    fs::create_directories(root);
    writeFile(home / "outside.txt", "outside secret\n");
  }
  // Reads home, root and undoDir once, when the driver is built; changing them later has no effect
  // until the driver is reset. The feed and index callbacks capture the fixture instead, so
  // changes to feed, feedErr and spot count from the next call on.
  FilesDriver& src() {
    if (!d) {
      filesOptions o;
      o.home = home.path();
      o.clock = &clock;
      o.changes = [this]() -> base::Result<std::vector<std::string>> {
        ++asked;
        if (feedErr) return base::fail(*feedErr);
        return feed;
      };
      // Keeps the command line for the test to inspect and ignores the time and size limits. No
      // process is started.
      o.index = [this](const std::vector<std::string>& argv, std::chrono::milliseconds, size_t) {
        spotArgv = argv;
        return spot;
      };
      o.undoDir = undoDir;
      d = std::make_unique<FilesDriver>(root, "/nonexistent/probe", std::move(o));
    }
    return *d;
  }
  // Makes missing parent folders and overwrites a file that is there. The default text is two
  // bytes long, which is the 2 at the end of many expected find rows.
  std::string put(const std::string& rel, std::string_view text = "x\n") {
    fs::create_directories(fs::path(root + "/" + rel).parent_path());
    writeFile(root + "/" + rel, text);
    return root + "/" + rel;
  }
  // Moves the clock a full second first, past the 250 ms feed limit, so that a scan through this
  // helper asks the feed afresh. Tests of the limit itself call src().Scan() directly.
  std::vector<capture::Atom> scan() {
    clock.advance(1s);
    auto r = src().Scan();
    EXPECT_TRUE(r);
    return r ? *r : std::vector<capture::Atom>{};
  }
  // Gives the recent list in its own order, as "folder/name", or the bare name for an item without
  // a group. No recent atom gives an empty list.
  std::vector<std::string> recentTexts() {
    std::vector<std::string> out;
    auto as = scan();
    if (const capture::Atom* r = atomNamed(as, "recent"))
      for (const auto& it : r->Items) out.push_back(it.Group.empty() ? it.Text : it.Group + "/" + it.Text);
    return out;
  }
  // Reads go with an empty body, while the write operations need a JSON object there and refuse an
  // empty one.
  wire::FetchResult fetch(const std::string& op, wire::FetchQuery q) { return src().Fetch(op, q, ""); }
  // Fetches, records a test failure if refused, and returns the parsed object. A refusal or a body
  // that is no object yields an empty object, so the caller's next lookup of a key fails rather
  // than this helper.
  json::Object ok(const std::string& op, wire::FetchQuery q) {
    auto r = fetch(op, std::move(q));
    EXPECT_TRUE(r) << op << ": " << (r ? "" : r.error().Msg);
    if (!r || !*r) return {};
    EXPECT_EQ((*r)->Type, "application/json");
    auto v = json::parse((*r)->Body);
    return v && v->is_object() ? v->as_object() : json::Object{};
  }
  // A write operation with a JSON body; the answer or the refusal.
  wire::FetchResult write(const std::string& op, const json::Object& body) {
    return src().Fetch(op, {}, json::jsonBytes(body));
  }
  json::Object wrote(const std::string& op, const json::Object& body) {
    auto r = write(op, body);
    EXPECT_TRUE(r) << op << ": " << (r ? "" : r.error().Msg);
    if (!r || !*r) return {};
    auto v = json::parse((*r)->Body);
    return v && v->is_object() ? v->as_object() : json::Object{};
  }
  // Code and message of a refusal. A write that went through unexpectedly gives code 0 and no
  // text, which matches none of the expected refusals.
  std::pair<int, std::string> writeRefused(const std::string& op, const json::Object& body) {
    auto r = write(op, body);
    EXPECT_FALSE(r) << op;
    return r ? std::pair<int, std::string>{0, ""} : std::pair{r.error().Code, r.error().Msg};
  }
  // base is the short hash of the text the caller believes is on disk; a save with a stale one is
  // refused. The confirming "ok" is filled in here and in undo, so tests of a missing confirmation
  // build their own bodies.
  json::Object save(const std::string& p, const std::string& text, const std::string& base) {
    return wrote("save", {{"p", p}, {"text", text}, {"base", base}, {"ok", true}});
  }
  json::Object undo(const std::string& token) { return wrote("undo", {{"undo", token}, {"ok", true}}); }
  std::pair<int, std::string> refused(const std::string& op, wire::FetchQuery q) {
    auto r = fetch(op, std::move(q));
    EXPECT_FALSE(r) << op;
    return r ? std::pair<int, std::string>{0, ""} : std::pair{r.error().Code, r.error().Msg};
  }
};

// Scans at 0, 100 and 250 ms. The second reuses the feed's first answer, and the third, exactly
// 250 ms after the first, asks again.
TEST_F(files, ScanAsksTheFeedAtMostEvery250ms) {
  put("a.txt");
  feed = {root + "/a.txt"};
  auto first = src().Scan();
  ASSERT_TRUE(first);
  clock.advance(100ms);
  auto second = src().Scan();
  EXPECT_EQ(asked, 1);
  // One atom for the root and one for the recent list, whose single item is a.txt.
  ASSERT_EQ(second->size(), 2u);
  EXPECT_EQ((*second)[1].Items.size(), 1u);
  clock.advance(150ms);
  auto third = src().Scan();
  EXPECT_EQ(asked, 2);
  // Nothing changed: the same list, item for item.
  ASSERT_EQ(third->size(), first->size());
  EXPECT_EQ((*third)[1].Block("files"), (*first)[1].Block("files"));
  const capture::Atom& root0 = (*first)[0];
  EXPECT_EQ(root0.Name, "root");
  EXPECT_EQ(root0.Value, "proj");
  EXPECT_EQ(root0.Attrs.at("from"), "fsevents");
  EXPECT_EQ(root0.Attrs.at("context"), src().project);
  // The canonical path serves both as the folder to look up and as the label, so links in the
  // temporary path do not alter the identity.
  EXPECT_EQ(src().project, fileProjectAt(fs::canonical(root).string(), fs::canonical(root).string()));
}

// A failure is logged when its text differs from the last one logged. A, B, A gives three lines
// and A, A gives one. A, success, A also gives one: a working feed in between does not clear the
// remembered text.
TEST_F(files, FeedFailuresAreLoggedOncePerNewText) {
  std::vector<std::string> lines;
  base::log::setSink([&](std::string_view l) { lines.emplace_back(l); });
  struct {
    std::vector<std::string> errs;
    size_t logged;
  } cases[] = {{{"A", "B", "A"}, 3}, {{"A", "A"}, 1}, {{"A", "", "A"}, 1}};
  for (const auto& c : cases) {
    // The remembered text lives in the driver, so each case needs a new one; otherwise the last A
    // of one case would silence the first A of the next.
    d.reset();
    lines.clear();
    for (const auto& e : c.errs) {
      feedErr = e.empty() ? std::nullopt : std::optional(e);
      scan();
    }
    EXPECT_EQ(lines.size(), c.logged);
  }
  // The sink holds a reference to the local list, so it has to go before the test returns.
  base::log::setSink(nullptr);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("files：文件变化订阅不可用（A），只能浏览，看不到最近改动"), std::string::npos);
}

// Twelve reported paths, three of them listable. Left out are the root itself, paths outside it,
// junk folders whatever their letter case, key files and folders, a link that leads out and a
// missing file. A link that stays inside is kept.
TEST_F(files, RecentKeepsOutWhatIsNotListable) {
  put("keep.txt");
  put("node_modules/x.js");
  put("DIST/y.js");
  put("sub/.ssh/config");
  put("id_rsa");
  put("sub/z.md");
  fs::create_symlink(home / "outside.txt", root + "/out-link.txt");
  fs::create_symlink(root + "/keep.txt", root + "/in-link.txt");
  // The fourth path shares the root's characters but lies in a sibling folder, "projx"; a plain
  // prefix comparison without the slash would let it in.
  feed = {root,
          root + "/keep.txt",
          home / "outside.txt",
          root + "x/a.txt",
          root + "/node_modules/x.js",
          root + "/DIST/y.js",
          root + "/sub/.ssh/config",
          root + "/id_rsa",
          root + "/out-link.txt",
          root + "/in-link.txt",
          root + "/sub/z.md",
          root + "/missing.txt"};
  auto got = recentTexts();
  // Sorted because the files are made almost at the same moment and their order by time is not
  // what is checked here.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"in-link.txt", "keep.txt", "sub/z.md"}));
}

// A report that names a folder stands for the files in it, read in name order up to a limit. In
// order come a-out, aaa-dir and f000 to f498, which makes 501 names, so f499 is the first one past
// the cut.
TEST_F(files, AChangedFolderGivesItsFirst501Names) {
  for (int i = 0; i < 600; ++i) put(base::format("big/f%03d.txt", i));
  put("big/old.txt");
  // More than a day old, and its name also sorts after f599, beyond the cut.
  age(root + "/big/old.txt", 25h);
  fs::create_directories(root + "/big/aaa-dir");
  fs::create_symlink(home / "outside.txt", root + "/big/a-out");
  feed = {root + "/big"};
  scan();
  auto names = src().recentNames("big");
  EXPECT_EQ(names.size(), 499u);  // 501 names less the folder and the link that leads out
  EXPECT_TRUE(names.contains("f000.txt"));
  EXPECT_TRUE(names.contains("f498.txt"));
  EXPECT_FALSE(names.contains("f499.txt"));
  EXPECT_FALSE(names.contains("old.txt"));
  // At the top level the changed files show up as the folder that holds them.
  EXPECT_EQ(src().recentNames(""), (std::set<std::string>{"big"}));
}

// One path more than 5000 triggers a trim down to the newest 3000. File i is 5001 - i seconds old,
// so n2001 to n5000 stay and n2000 is the newest one to go.
TEST_F(files, SeenIsTrimmedToTheNewest3000) {
  for (int i = 0; i < 5001; ++i) {
    std::string p = put(base::format("n%04d", i));
    age(p, std::chrono::seconds(5001 - i));  // n5000 is the newest
    feed.push_back(p);
  }
  auto got = recentTexts();
  auto names = src().recentNames("");
  EXPECT_EQ(names.size(), 3000u);
  EXPECT_TRUE(names.contains("n2001"));
  EXPECT_FALSE(names.contains("n2000"));
  // The visible list stops at 40 items, newest first, although 3000 names are remembered for
  // marking rows.
  ASSERT_EQ(got.size(), 40u);
  EXPECT_EQ(got.front(), "n5000");
  // 5000 paths are kept as they are.
  fs::remove(root + "/n0000");
  // The path leaves the feed together with its file, and the driver is rebuilt, so exactly 5000
  // paths meet an empty memory. This is the largest count that is not trimmed.
  feed.erase(feed.begin());
  d.reset();
  scan();
  EXPECT_EQ(src().recentNames("").size(), 5000u);
}

// One recent item means that "0" is the one valid index. Negative, non-numeric, too large and
// empty values are all answered with the same message, which repeats the value as sent.
TEST_F(files, OpenAddsPathAndFileAndRefusesOtherActs) {
  put("docs/readme.md", "hello\nworld\n");
  feed = {root + "/docs/readme.md"};
  auto as = scan();
  ASSERT_EQ(as.size(), 2u);
  EXPECT_EQ(as[1].Items[0].Group, "docs");
  EXPECT_FALSE(as[1].Items[0].Attrs.at("time").empty());
  for (std::string bad : {"-1", "x", "1", "40", ""}) {
    auto r = src().Act(as[1], "open", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "没有第 " + bad + " 项");
  }
  // The index is valid here, but the root atom cannot be opened; that must come back as a refusal
  // and not as a missing item.
  auto r = src().Act(as[0], "open", "0");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::isRefused(r.error()));
  EXPECT_TRUE(r.error().text().ends_with("不能 open root")) << r.error().text();
  ASSERT_TRUE(src().Act(as[1], "open", "0"));
  clock.advance(100ms);
  // Only 100 ms have passed, so the feed is not asked again, yet the opened file's path and text
  // must already follow the two usual atoms.
  auto opened = src().Scan();
  ASSERT_EQ(opened->size(), 4u);
  EXPECT_EQ((*opened)[2].Name, "path");
  EXPECT_EQ((*opened)[2].Value, "docs/readme.md");
  EXPECT_EQ((*opened)[3].Name, "file");
  EXPECT_EQ((*opened)[3].Value, "hello\nworld\n");
}

// The head of a file is limited both by bytes and by 200 lines, and an ellipsis line marks a cut.
// Binary files and names that look like keys get a notice instead of text.
TEST_F(files, ReadHeadCutsAndHides) {
  std::string lines200, lines201;
  for (int i = 0; i < 200; ++i) lines200 += "l\n";
  lines201 = lines200 + "l";
  // The 200 lines joined without a final line break, since the break in front of the ellipsis is
  // added separately.
  std::string expect200;
  for (int i = 0; i < 200; ++i) expect200 += i ? "\nl" : "l";
  // Exactly as long as the read limit. A full buffer counts as cut, even though nothing follows in
  // the file, so the ellipsis is expected.
  std::string exact(kHeadReadBytes - 1, 'a');
  exact += '\n';
  fs::create_symlink(home / "outside.txt", root + "/out.txt");
  // In "cut.txt" the limit falls after the first byte of a three-byte character, and that stray
  // byte has to be dropped. "zero.bin" passes its length, because a string built from the literal
  // alone would end at the zero byte.
  struct {
    std::string name, text, want;
  } cases[] = {
      {"short.txt", "a\nb", "a\nb"},
      {"exact.txt", exact, exact + "\n…"},
      {"l201.txt", lines201, expect200 + "\n…"},
      {"l200.txt", lines200, expect200 + "\n…"},
      {"zero.bin", std::string("ab\0cd", 5), "（二进制文件，不显示内容）"},
      {"cut.txt", std::string(kHeadReadBytes - 1, 'a') + "\xE4\xBD\xA0", std::string(kHeadReadBytes - 1, 'a') + "\n…"},
      {"id_rsa", "key", "（看名字像密钥或凭据，不显示内容）"},
  };
  for (const auto& c : cases) {
    put(c.name, c.text);
    EXPECT_EQ(src().readHead(root + "/" + c.name), c.want) << c.name;
  }
  // A link that leads out is not read, nor is a file that is gone.
  EXPECT_EQ(src().readHead(root + "/out.txt"), "（读不到：它指到这个目录外面去了（符号链接），不打开）");
  EXPECT_TRUE(src().readHead(root + "/gone.txt").starts_with("（读不到：open ")) << src().readHead(root + "/gone.txt");
}

// The path and file name are the same as before, but the folder is a new one with another
// identity. The driver must stop serving it rather than quietly switch over.
TEST_F(files, AReplacedFolderIsMoved) {
  put("a.txt");
  feed = {root + "/a.txt"};
  auto before = scan();
  ASSERT_EQ(before.size(), 2u);
  // Taken before the removal: the disabled root atom has to carry the identity of the old folder,
  // not that of the new one.
  std::string id = src().project;
  fs::remove_all(root);
  fs::create_directories(root);
  put("a.txt");
  auto as = scan();
  ASSERT_EQ(as.size(), 2u);
  EXPECT_EQ(as[0].Name, "root");
  EXPECT_EQ(as[0].Attrs, (capture::Attrs{{"context", id}, {"disabled", "1"}}));
  EXPECT_EQ(as[1].Name, "status");
  EXPECT_EQ(as[1].Value, "项目目录已变化，请在 Mac 重新选择");
  EXPECT_EQ(as[1].Attrs, (capture::Attrs{{"reason", "projectMissing"}, {"state", "offline"}}));
  // Even "nope", which is no operation, gets the moved answer, so the folder is checked before the
  // operation name.
  for (std::string op : {"ls", "stat", "read", "nope"})
    EXPECT_EQ(refused(op, {{"p", {"a.txt"}}}), (std::pair<int, std::string>{500, "moved：共享目录已变化，请回到原项目"}));
  // Uses an atom from before the change, as a client holding an old list would.
  auto act = src().Act(before[1], "open", "0");
  ASSERT_FALSE(act);
  EXPECT_TRUE(base::isMoved(act.error()));
  EXPECT_FALSE(src().sharedFolderNow().held);
}

// A request that names another project is turned away with the moved message. The right name
// passes, and so does a request that names none.
TEST_F(files, FetchChecksTheProjectItWasMadeFor) {
  put("a.txt");
  EXPECT_EQ(refused("ls", {{"project", {"other"}}}), (std::pair<int, std::string>{500, "moved：共享目录已变化，请回到原项目"}));
  EXPECT_EQ(ok("ls", {{"project", {src().project}}})["total"], 1);
  EXPECT_EQ(ok("ls", {})["total"], 1);
  EXPECT_EQ(refused("thumbz", {}), (std::pair<int, std::string>{404, "文件来源没有这个操作：thumbz"}));
  auto info = src().sharedFolderNow();
  EXPECT_TRUE(info.held);
  EXPECT_EQ(info.Root, root);
  EXPECT_EQ(info.home, home.path());
}

// The state line: "folder" while the root atom stands; the folder it watches for "missing".
TEST_F(files, StateLineWordAndFolder) {
  put("a.txt");
  auto scanned = src().Scan();
  ASSERT_TRUE(scanned);
  std::map<std::string, capture::Atom> atoms;
  for (const auto& a : *scanned) atoms[a.Name] = a;
  // Asks the driver for the interface; a null answer would mean it does not offer it, hence the
  // assertion before use.
  capture::stateLines* own = capture::capabilityOf<capture::stateLines>(src());
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->ownState(atoms), "folder");
  atoms.erase("root");
  // The word depends on the atoms passed in, so without the root atom it is empty, while the
  // watched folder below is still named.
  EXPECT_EQ(own->ownState(atoms), "");
  EXPECT_EQ(own->sharedFolder(), root);
}

// The folder is missing when the driver is built, so there is no identity to take. Scan still
// succeeds and reports the state as an atom instead of failing.
TEST_F(files, FolderThatDidNotExistHasNoProject) {
  root = home / "nothing";
  fs::remove_all(root);
  d.reset();
  filesOptions o;
  o.home = home.path();
  // Built by hand with home as the one option set, so this also covers a driver without a test
  // clock, feed or index.
  FilesDriver f(root, "", std::move(o));
  EXPECT_TRUE(f.project.empty());
  auto as = f.Scan();
  ASSERT_EQ(as->size(), 2u);
  EXPECT_EQ((*as)[1].Name, "status");
}

// The first result is the absolute folder: "~" becomes the given home, ".." and a trailing slash
// are folded away, and a relative path is joined to the working directory. For a folder that does
// not exist the second result is the path as given.
TEST(filesRootsTest, TildeAndRelativeFolders) {
  EXPECT_EQ(filesRoots("~", "/h").first, "/h");
  EXPECT_EQ(filesRoots("~/w/../x/", "/h").first, "/h/x");
  char cwd[4096];
  ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
  EXPECT_EQ(filesRoots("a/b", "/h").first, std::string(cwd) + "/a/b");
  EXPECT_EQ(filesRoots("/nonexistent/x", "/h").second, "/nonexistent/x");
}

// ---- ls

std::vector<std::string> rowNames(const json::Object& page) {
  std::vector<std::string> out;
  // A row is a JSON array with the name in its first place.
  for (const auto& r : page.at("e").as_array()) out.emplace_back(r.as_array()[0].as_string());
  return out;
}

// A listing holds at most 20000 names and carries "trunc" when there were more. With exactly 20000
// visible files the key is absent; asking for dot names adds .hidden as number 20001 and brings
// the key back.
TEST_F(files, LsCapsAt20000AndPagesWithClamps) {
  fs::create_directories(root + "/big");
  for (int i = 0; i < 20001; ++i) writeFile(root + base::format("/big/%05d", i), "");
  fs::create_directories(root + "/exact");
  for (int i = 0; i < 20000; ++i) writeFile(root + base::format("/exact/%05d", i), "");
  writeFile(root + "/exact/.hidden", "");
  json::Object big = ok("ls", {{"p", {"big"}}});
  EXPECT_EQ(big.at("total"), 20000);
  EXPECT_EQ(big.at("trunc"), 20000);
  json::Object exact = ok("ls", {{"p", {"exact"}}});
  EXPECT_EQ(exact.at("total"), 20000);
  EXPECT_FALSE(exact.contains("trunc"));
  EXPECT_TRUE(ok("ls", {{"p", {"exact"}}, {"h", {"1"}}}).contains("trunc"));

  fs::create_directories(root + "/p");
  for (int i = 0; i < 320; ++i) writeFile(root + base::format("/p/f%03d", i), "");
  // Offset and limit against 320 files. At offset 300 there are 20 left, so "more" is false, and
  // offset 400 gives an empty page, not an error. A limit of 0 becomes 1, "x" falls back to 150
  // rows, and offset -4 becomes 0.
  struct {
    std::string o, l;
    size_t rows;
    bool more;
    std::string first;
  } cases[] = {
      {"300", "150", 20, false, "f300"}, {"0", "", 150, true, "f000"},  {"400", "10", 0, false, ""},
      {"0", "0", 1, true, "f000"},       {"0", "900", 320, false, "f000"}, {"-4", "x", 150, true, "f000"},
      {"10", "500", 310, false, "f010"},
  };
  for (const auto& c : cases) {
    wire::FetchQuery q{{"p", {"p"}}, {"o", {c.o}}};
    // Leaves the key out altogether, so the empty entry tests the default limit and not an empty
    // value.
    if (!c.l.empty()) q["l"] = {c.l};
    json::Object page = ok("ls", q);
    auto names = rowNames(page);
    EXPECT_EQ(names.size(), c.rows) << c.o << "/" << c.l;
    EXPECT_EQ(page.at("more").as_bool(), c.more) << c.o << "/" << c.l;
    if (!names.empty()) {
      EXPECT_EQ(names[0], c.first);
    }
    // Compares with the offset in the answer, not the one asked for: -4 is raised to 0 and so
    // counts as a first page, which carries the root.
    EXPECT_EQ(page.contains("root"), page.at("o") == 0) << c.o;
  }
  json::Object first = ok("ls", {{"p", {"p"}}});
  EXPECT_EQ(first.at("root").as_string(), root);
  EXPECT_EQ(first.at("name"), "proj");
  EXPECT_EQ(first.at("p"), "p");
  // Keys in the reply's order.
  std::vector<std::string> keys;
  // The objects keep insertion order, so this pins the order in which the reply is written and not
  // just the set of keys.
  for (const auto& kv : first) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"p", "t", "total", "o", "e", "more", "root", "name"}));
}

// Folders lead whatever the sort key, and reversing turns each group around without mixing them.
// Names compare without regard to case and with digits read as numbers, which puts file2 ahead of
// File10.
TEST_F(files, LsSortsFoldersFirstInEveryOrder) {
  base::testing::lay(root, {{"s/file2", "xx"},
                            {"s/File10", "x"},
                            {"s/file1", "xxx"},
                            {"s/a01", ""},
                            {"s/a1", ""},
                            {"s/b.css", "xxxx"},
                            {"s/a.md", ""},
                            {"s/zdir/", ""},
                            {"s/Adir/", ""}});
  age(root + "/s/file1", 30s);
  age(root + "/s/file2", 20s);
  age(root + "/s/File10", 10s);
  // By "k", names without an extension come first, then css, then md. By "s" the larger file
  // leads: b.css with 4 bytes, then 3, 2 and 1, and the empty files fall back to name order.
  // Folders stay in name order in both.
  struct {
    std::string s, r;
    std::vector<std::string> want;
  } cases[] = {
      {"", "", {"Adir", "zdir", "a.md", "a01", "a1", "b.css", "file1", "file2", "File10"}},
      {"", "1", {"zdir", "Adir", "File10", "file2", "file1", "b.css", "a1", "a01", "a.md"}},
      {"k", "", {"Adir", "zdir", "a01", "a1", "file1", "file2", "File10", "b.css", "a.md"}},
      {"s", "", {"Adir", "zdir", "b.css", "file1", "file2", "File10", "a.md", "a01", "a1"}},
  };
  for (const auto& c : cases) {
    auto names = rowNames(ok("ls", {{"p", {"s"}}, {"s", {c.s}}, {"r", {c.r}}}));
    EXPECT_EQ(names, c.want) << "s=" << c.s << " r=" << c.r;
  }
  // By time: the newest first among the files (the undated ones were just made).
  auto byTime = rowNames(ok("ls", {{"p", {"s"}}, {"s", {"t"}}}));
  std::vector<std::string> tail(byTime.end() - 3, byTime.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"File10", "file2", "file1"}));
}

// The second field of a row is a sum of bits: 1 folder, 2 locked, 4 link, 8 dot name, 16 recent.
// So .git is 11, from 1 + 2 + 8, and a link to a folder inside is 5.
TEST_F(files, LsFlagsAndCounts) {
  base::testing::lay(root, {{"d/empty/", ""},
                            {"d/.git/HEAD", "ref"},
                            {"d/id_rsa", "k"},
                            {"d/t.txt", "hello"},
                            {"d/.dot", ""},
                            {"d/secrets/x", ""}});
  fs::create_directories(root + "/d/many");
  for (int i = 0; i < 1500; ++i) writeFile(root + base::format("/d/many/%04d", i), "");
  fs::create_symlink(root + "/d/t.txt", root + "/d/in-link");
  fs::create_directory_symlink("/etc", root + "/d/etc-link");
  fs::create_directory_symlink(root + "/d/empty", root + "/d/dir-link");
  writeFile(root + "/d/recent.md", "r");
  feed = {root + "/d/recent.md"};
  // The recent bit comes from what a scan has taken in, so listing without this call would show
  // recent.md as 0.
  scan();
  std::map<std::string, std::pair<int64_t, int64_t>> got;  // name -> flags, n
  json::Object page = ok("ls", {{"p", {"d"}}, {"h", {"1"}}});
  for (const auto& r : page.at("e").as_array()) {
    const auto& row = r.as_array();
    got[std::string(row[0].as_string())] = {row[1].as_int64(), row[2].as_int64()};
  }
  // The second number is a byte count for files and a child count for folders. Counting stops at
  // 1001 although "many" holds 1500, and a locked folder gives -1. The link in-link shows its
  // target's 5 bytes, while etc-link leads out and is marked locked without the folder bit.
  std::map<std::string, std::pair<int64_t, int64_t>> want = {
      {"empty", {1, 0}},      {".git", {11, -1}},    {"id_rsa", {2, 1}},    {"t.txt", {0, 5}},
      {".dot", {8, 0}},       {"secrets", {3, -1}},  {"many", {1, 1001}},   {"in-link", {4, 5}},
      {"etc-link", {6, 0}},   {"dir-link", {5, 0}},  {"recent.md", {16, 1}},
  };
  EXPECT_EQ(got, want);
  // From the top, the folder holding the recent change is flagged.
  auto top = ok("ls", {});
  EXPECT_EQ(top.at("e").as_array()[0].as_array()[1], 1 + 16);
}

// A cached listing is reused while the folder's own time is unchanged. Adding a name changes that
// time, but rewriting a file does not, so the old size 1 is still shown. Asking for "fresh" reads
// the real 6 bytes at once; otherwise the entry has to age out, here after 11 seconds.
TEST_F(files, LsCacheFollowsTheFolderTime) {
  put("c/a.txt", "1");
  EXPECT_EQ(ok("ls", {{"p", {"c"}}}).at("total"), 1);
  put("c/b.txt", "1");
  EXPECT_EQ(ok("ls", {{"p", {"c"}}}).at("total"), 2);  // a new name changes the folder's time
  put("c/a.txt", "longer");
  EXPECT_EQ(ok("ls", {{"p", {"c"}}}).at("e").as_array()[0].as_array()[2], 1);  // cached
  EXPECT_EQ(ok("ls", {{"p", {"c"}}, {"fresh", {"1"}}}).at("e").as_array()[0].as_array()[2], 6);
  put("c/a.txt", "longer still");
  clock.advance(11s);
  EXPECT_EQ(ok("ls", {{"p", {"c"}}}).at("e").as_array()[0].as_array()[2], 12);
}

TEST_F(files, LsRefusals) {
  put("f.txt");
  fs::create_directory_symlink("/etc", root + "/etc");
  fs::create_directories(root + "/locked");
  ::chmod((root + "/locked").c_str(), 0);
  // A path of 4097 bytes is rejected as malformed with 400 rather than looked up and reported
  // missing. The link to /etc and the .git folder both give 403, each with its own reason.
  struct {
    std::string p;
    int code;
    std::string msg;
  } cases[] = {
      {"f.txt", 400, "这不是文件夹"},
      {"nope", 404, "没有这个文件或文件夹（可能刚被移走或删掉了）"},
      {"etc", 403, "它指到这个目录外面去了（符号链接），不打开"},
      {".git", 403, "版本库内部（.git）不打开：里面的配置可能带着令牌"},
      {std::string(4097, 'a'), 400, "路径不对"},
  };
  for (const auto& c : cases) EXPECT_EQ(refused("ls", {{"p", {c.p}}}), (std::pair{c.code, c.msg})) << c.p.substr(0, 9);
  // The superuser can read a folder of mode 0, so this refusal can be expected only for other
  // users. The mode is put back afterwards so that the folder can be entered again.
  if (::geteuid() != 0) {
    EXPECT_EQ(refused("ls", {{"p", {"locked"}}}), (std::pair<int, std::string>{403, "读不了这个文件夹"}));
  }
  ::chmod((root + "/locked").c_str(), 0755);
}

// ---- stat and read

TEST_F(files, StatOfFilesLinksAndFolders) {
  put("d/a.txt", "hello");
  put("d/.h", "");
  ::chmod((root + "/d/a.txt").c_str(), 0640);
  // Stat through a link mixes two sources: "p" and "abs" keep the link's own path, while the name,
  // size and mode are those of the file it points to.
  fs::create_symlink(root + "/d/a.txt", root + "/ln");
  json::Object f = ok("stat", {{"p", {"ln"}}});
  std::vector<std::string> keys;
  for (const auto& kv : f) keys.emplace_back(kv.key());
  std::vector<std::string> want = {"p", "name", "abs", "dir", "size", "t", "mode", "lock", "link"};
  // Not every file system reports a birth time, so the key may be absent; when present it comes
  // last.
  if (f.contains("birth")) want.push_back("birth");
  EXPECT_EQ(keys, want);
  EXPECT_EQ(f.at("p"), "ln");
  EXPECT_EQ(f.at("name"), "a.txt");
  EXPECT_EQ(f.at("abs").as_string(), root + "/ln");
  EXPECT_EQ(f.at("size"), 5);
  EXPECT_EQ(f.at("mode"), "-rw-r-----");
  EXPECT_EQ(f.at("link"), true);
  EXPECT_EQ(f.at("lock"), false);
  json::Object d = ok("stat", {{"p", {"d"}}});
  EXPECT_EQ(d.at("dir"), true);
  EXPECT_EQ(d.at("kids"), 2);  // dot names included
  EXPECT_EQ(d.at("lock"), false);
  EXPECT_EQ(d.at("link"), false);
  put("id_rsa", "k");
  EXPECT_EQ(ok("stat", {{"p", {"id_rsa"}}}).at("lock"), true);
  EXPECT_EQ(refused("stat", {{"p", {"none"}}}).first, 404);
}

// The read operation serves a file in chunks of at most 65536 bytes, cut at a line end when there
// is one and otherwise at a character boundary.
TEST_F(files, ReadChunks) {
  std::string lines;
  while (lines.size() < 100000) lines += "a line of text\n";
  // A line is 15 bytes, so 100000 bytes hold 6666 full lines and a tail of 10 bytes. The tail
  // counts too, which gives the 6667 expected below.
  lines.resize(100000);
  std::string one(200000, 'x');
  // The character takes bytes 65534 to 65536, so a chunk of 65536 bytes would end after two of its
  // three. Replacing three letters by three bytes keeps the length at 200000.
  one.replace(65534, 3, "\xE4\xBD\xA0");  // a character across the 65536-byte cut
  std::string latin = "caf\xE9\nna\xEFve\n";
  // The explicit length keeps the zero byte, which would otherwise end the string after "ab".
  std::string zero = std::string("ab\0", 3) + std::string(9000, 'c');
  // An offset of 9 in a three-byte file is echoed back with empty text and "eof", not refused. The
  // binary test applies at offset 0; from offset 1 the same file is text with a replacement
  // character and "lossy". A line count comes with offset 0 when the file is text.
  struct {
    std::string name, data;
    wire::FetchQuery q;
    std::string want;  // the reply without "t"
  } cases[] = {
      {"e.txt", "", {{"full", {"1"}}},
       R"({"p":"e.txt","size":0,"t":0,"o":0,"text":"","next":0,"eof":true,"h":"e3b0c44298fc1c149afbf4c8","lines":0})"},
      {"ab.txt", "a\nb", {},
       R"({"p":"ab.txt","size":3,"t":0,"o":0,"text":"a\nb","next":3,"eof":true,"lines":2})"},
      {"ab.txt", "a\nb", {{"o", {"9"}}}, R"({"p":"ab.txt","size":3,"t":0,"o":9,"text":"","next":9,"eof":true})"},
      {"bom.txt", "\xFF\xFEhi", {}, R"({"p":"bom.txt","size":4,"t":0,"o":0,"bin":true,"next":0,"eof":true})"},
      {"bom.txt", "\xFF\xFEhi", {{"o", {"1"}}},
       R"({"p":"bom.txt","size":4,"t":0,"o":1,"text":"�hi","next":4,"eof":true,"lossy":true})"},
      {"latin.txt", latin, {}, R"({"p":"latin.txt","size":11,"t":0,"o":0,"text":"caf�\nna�ve\n","next":11,"eof":true,"lossy":true,"lines":2})"},
      {"short.txt", "x\ny", {{"n", {"10"}}}, R"({"p":"short.txt","size":3,"t":0,"o":0,"text":"x\ny","next":3,"eof":true,"lines":2})"},
  };
  for (const auto& c : cases) {
    put(c.name, c.data);
    wire::FetchQuery q = c.q;
    q["p"] = {c.name};
    json::Object o = ok("read", q);
    ASSERT_TRUE(o.contains("t"));
    // The file time differs from run to run. Overwriting the existing key keeps its position, so
    // the whole reply can be compared as text, order included.
    o["t"] = 0;
    EXPECT_EQ(json::jsonBytes(o), c.want) << c.name;
  }
  put("lines.txt", lines);
  json::Object a = ok("read", {{"p", {"lines.txt"}}});
  std::string text(a.at("text").as_string());
  // The cut moves back to the last line break: 4369 lines of 15 bytes make 65535, the most that
  // fits into 65536.
  EXPECT_EQ(text.back(), '\n');
  EXPECT_LE(text.size(), 65536u);
  EXPECT_GT(text.size(), 65536u - 16);
  EXPECT_EQ(a.at("next"), static_cast<int64_t>(text.size()));
  EXPECT_EQ(a.at("eof"), false);
  EXPECT_EQ(a.at("lines"), 6667);
  // Goes on from the "next" of the first chunk; the two must join without a gap or a repeat.
  json::Object b = ok("read", {{"p", {"lines.txt"}}, {"o", {std::to_string(text.size())}}});
  EXPECT_FALSE(b.contains("lines"));
  EXPECT_TRUE(std::string(b.at("text").as_string()).starts_with(lines.substr(text.size(), 10)));

  put("one.txt", one);
  // With no line break in reach, the chunk ends before the split character, at 65534. "partial"
  // says that the line goes on, and "next" points at the first byte of that character.
  json::Object p = ok("read", {{"p", {"one.txt"}}});
  EXPECT_EQ(p.at("text").as_string().size(), 65534u);
  EXPECT_EQ(p.at("partial"), true);
  EXPECT_EQ(p.at("next"), 65534);

  put("zero.bin", zero);
  EXPECT_EQ(ok("read", {{"p", {"zero.bin"}}}).at("bin"), true);
  // Later chunks are text: a zero byte is valid UTF-8.
  json::Object later = ok("read", {{"p", {"zero.bin"}}, {"o", {"1"}}});
  EXPECT_FALSE(later.contains("bin"));
  EXPECT_EQ(std::string_view(later.at("text").as_string()).substr(0, 2), std::string_view("b\0", 2));
}

// A full read is the one used for editing, so it takes 262144 bytes but not one more, and refuses
// text that is not UTF-8. An ordinary read of the same latin.txt succeeds and is marked lossy.
TEST_F(files, FullReadsAndRefusals) {
  put("max.txt", std::string(262144, 'a'));
  // The offset 7 is ignored, since a full read starts at 0; the hash covers the whole file and can
  // serve as the base of a save.
  json::Object m = ok("read", {{"p", {"max.txt"}}, {"full", {"1"}}, {"o", {"7"}}});
  EXPECT_EQ(m.at("o"), 0);
  EXPECT_EQ(m.at("h").as_string(), shortHash(std::string(262144, 'a')));
  EXPECT_EQ(m.at("eof"), true);
  put("over.txt", std::string(262145, 'a'));
  put("latin.txt", "caf\xE9");
  put("id_rsa", "k");
  put("d/x", "");
  ::mkfifo((root + "/fifo").c_str(), 0644);
  fs::create_symlink(home / "outside.txt", root + "/out");
  // Opening a pipe for reading can block until someone writes to it, and nobody does here, so the
  // "fifo" case also shows that the refusal comes without such a wait.
  struct {
    std::string p;
    bool full;
    int code;
    std::string msg;
  } cases[] = {
      {"over.txt", true, 413, "文件超过 256 KB，不在手机上改"},
      {"latin.txt", true, 415, "不是 UTF-8 文本，不在手机上改"},
      {"id_rsa", false, 403, "看名字像密钥或凭据，不读内容"},
      {"d", false, 400, "这是文件夹"},
      {"fifo", false, 403, "只能读普通文件"},
      {"out", false, 403, "它指到这个目录外面去了（符号链接），不打开"},
      {"gone", false, 404, "没有这个文件或文件夹（可能刚被移走或删掉了）"},
  };
  for (const auto& c : cases) {
    wire::FetchQuery q{{"p", {c.p}}};
    if (c.full) q["full"] = {"1"};
    EXPECT_EQ(refused("read", q), (std::pair{c.code, c.msg})) << c.p;
  }
  EXPECT_EQ(ok("read", {{"p", {"latin.txt"}}}).at("lossy"), true);
}

// Bodies are refused for their shape first of all: an empty one, one that is no JSON object, or a
// field of the wrong type. After that come a missing confirmation, text over the limit and text
// that cannot be written.
TEST_F(files, WriteBodiesAndTextChecks) {
  put("a.txt", "a\n");
  // The right base for a.txt, so the oversized save can be refused for its length alone and not
  // for a stale hash.
  std::string h = shortHash("a\n");
  std::string max(262144, 'a'), over(262145, 'a');
  // The JSON escape for character zero decodes to a real zero byte, which is refused although it
  // is valid UTF-8.
  struct {
    std::string op, body;
    int code;
    std::string msg;
  } cases[] = {
      {"new", "", 400, "写文件要用 POST，带上 JSON"},
      {"save", "not json", 400, "写文件要用 POST，带上 JSON"},
      {"undo", "[1]", 400, "写文件要用 POST，带上 JSON"},
      {"new", R"({"name":7,"ok":true})", 400, "写文件要用 POST，带上 JSON"},
      {"new", R"({"name":"b.txt","text":"x"})", 400, "要在手机上确认之后才写"},
      {"save", R"({"p":"a.txt","text":"x","ok":false})", 400, "要在手机上确认之后才写"},
      {"undo", R"({"undo":"x"})", 400, "要在手机上确认之后才写"},
      {"new", R"({"name":"b.txt","text":")" + over + R"(","ok":true})", 413, "超过 256 KB，不在手机上写"},
      {"save", R"({"p":"a.txt","text":")" + over + R"(","ok":true,"base":")" + h + "\"}", 413,
       "超过 256 KB，不在手机上写"},
      {"new", R"({"name":"b.txt","text":"a\u0000b","ok":true})", 400, "只能写 UTF-8 文本"},
      {"save", "{\"p\":\"a.txt\",\"text\":\"caf\xE9\",\"ok\":true}", 400, "只能写 UTF-8 文本"},
  };
  for (const auto& c : cases) {
    // Calls Fetch directly, as the write helper takes an object and could not send broken JSON.
    auto r = src().Fetch(c.op, {}, c.body);
    ASSERT_FALSE(r) << c.op << " " << c.body.substr(0, 60);
    EXPECT_EQ((std::pair{r.error().Code, r.error().Msg}), (std::pair{c.code, c.msg})) << c.op << " " << c.body.substr(0, 60);
  }
  EXPECT_EQ(base::testing::readFile(root + "/a.txt"), "a\n");
  EXPECT_FALSE(fs::exists(root + "/b.txt"));
  // The limit is inclusive: 262144 bytes are written, one more is refused above.
  EXPECT_EQ(wrote("new", {{"name", "max.txt"}, {"text", max}, {"ok", true}}).at("n"), 262144);
  // checkText gives back a refusal, so a false result means that the text may be written.
  EXPECT_FALSE(checkText("日本語\n"));
}

// Creating a file trims the name, checks it and its folder, and refuses to touch anything that
// already has the name.
TEST_F(files, NewCreatesOnceWithItsNameChecks) {
  put("d/f.txt", "f");
  fs::create_symlink(home.path(), root + "/homelink");
  ::umask(022);
  json::Object m = wrote("new", {{"p", "d"}, {"name", "  notes.md \t"}, {"text", "hi\n"}, {"ok", true}});
  EXPECT_EQ(m.at("outcome"), "confirmed");
  EXPECT_EQ(m.at("p"), "d/notes.md");
  EXPECT_EQ(m.at("h").as_string(), shortHash("hi\n"));
  EXPECT_EQ(m.at("n"), 3);
  EXPECT_TRUE(m.contains("t"));
  EXPECT_EQ(m.at("undo").as_string().size(), 16u);
  EXPECT_EQ(base::testing::readFile(root + "/d/notes.md"), "hi\n");
  struct stat st {};
  ASSERT_EQ(::stat((root + "/d/notes.md").c_str(), &st), 0);
  // With the umask of 022 set above, 0644 is what a plain creation with 0666 would leave. The file
  // must not keep a narrower mode from the way it is written.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // The names that look like keys are refused in any letter case. A name of 256 bytes is too long,
  // while one of 255 is created at the end of the test.
  struct {
    std::string p, name;
    int code;
    std::string msg;
  } cases[] = {
      {"d", "notes.md", 409, "这里已经有叫「notes.md」的了，换个名字"},
      {"", "a/b", 400, "文件名不对"},
      {"", "..", 400, "文件名不对"},
      {"", " ", 400, "文件名不对"},
      {"", std::string(256, 'n'), 400, "文件名不对"},
      {"", ".env", 403, "这个名字像密钥文件，不在手机上建"},
      {"", "ID_RSA", 403, "这个名字像密钥文件，不在手机上建"},
      {"", ".git", 403, "这个名字像密钥文件，不在手机上建"},
      {"d/f.txt", "x.txt", 400, "要放进一个文件夹里"},
      {"nope", "x.txt", 404, "没有这个文件或文件夹（可能刚被移走或删掉了）"},
      {"homelink", "x.txt", 403, "它指到这个目录外面去了（符号链接），不打开"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(writeRefused("new", {{"p", c.p}, {"name", c.name}, {"text", "x"}, {"ok", true}}),
              (std::pair{c.code, c.msg}))
        << c.p << "/" << c.name.substr(0, 20);
  // A dangling link in the way is neither followed nor replaced.
  fs::create_symlink(home / "made-outside.txt", root + "/d/dangle");
  EXPECT_EQ(writeRefused("new", {{"p", "d"}, {"name", "dangle"}, {"text", "x"}, {"ok", true}}),
            (std::pair{409, std::string("这里已经有叫「dangle」的了，换个名字")}));
  EXPECT_FALSE(fs::exists(home / "made-outside.txt"));
  // Without "p" the file goes into the shared folder itself, and an empty text is allowed, with a
  // size of 0.
  EXPECT_EQ(wrote("new", {{"name", std::string(255, 'n')}, {"text", ""}, {"ok", true}}).at("n"), 0);
}

// The names in the shared folder's top level.
std::set<std::string> topNames(const std::string& root) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(root)) out.insert(e.path().filename().string());
  return out;
}

// A save carries the hash of the text it was edited from. If that still matches the disk, a new
// file takes the place of the old one; if not, the disk is left alone.
TEST_F(files, SaveChecksTheBaseAndReplacesTheFile) {
  std::string f = put("a.txt", "one\n");
  ::chmod(f.c_str(), 0640);
  // A second name for the same inode. Writing in place would change the text under both names, so
  // the old text found here later proves that the file was replaced.
  fs::create_hard_link(f, root + "/hard.txt");
  struct stat before {};
  ::stat(f.c_str(), &before);
  std::string h = ok("read", {{"p", {"a.txt"}}, {"full", {"1"}}}).at("h").as_string().c_str();
  json::Object m = save("a.txt", "two\n", h);
  EXPECT_EQ(m.at("outcome"), "confirmed");
  EXPECT_EQ(m.at("h").as_string(), shortHash("two\n"));
  EXPECT_NE(m.at("h").as_string(), h);
  EXPECT_EQ(m.at("undo").as_string().size(), 16u);
  // A new file took the old one's name and mode; a second name of the old file keeps the old text.
  struct stat after {};
  ::stat(f.c_str(), &after);
  // The new inode shows the replacement, which is why mode, owner and group have to be carried
  // over explicitly and are compared next.
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(base::testing::readFile(root + "/hard.txt"), "one\n");
  // No temporary file may stay behind in the shared folder after a save.
  EXPECT_EQ(topNames(root), (std::set<std::string>{"a.txt", "hard.txt"}));
  EXPECT_EQ(writeRefused("save", {{"p", "a.txt"}, {"text", "three\n"}, {"base", h}, {"ok", true}}),
            (std::pair{409, std::string("Mac 上的这个文件在你打开之后又被改过了，没有存。重新打开再改")}));
  // A save without a base counts as stale. It must not be taken as permission to overwrite
  // whatever is there.
  EXPECT_EQ(writeRefused("save", {{"p", "a.txt"}, {"text", "three\n"}, {"ok", true}}).first, 409);
  // Text equal to what is on disk is neither written nor recorded, so the answer has no undo
  // token.
  json::Object same = save("a.txt", "two\n", shortHash("two\n"));
  EXPECT_EQ(same.at("outcome"), "noop");
  EXPECT_EQ(same.at("detail"), "内容没有变化，没有写");
  EXPECT_FALSE(same.contains("undo"));
  // A link inside the folder writes its target.
  put("real.txt", "r");
  fs::create_symlink("real.txt", root + "/link.txt");
  // The link itself has to survive: the new file must take the place of real.txt, while the answer
  // still names the path that was asked for.
  EXPECT_EQ(save("link.txt", "R", shortHash("r")).at("p"), "link.txt");
  EXPECT_EQ(base::testing::readFile(root + "/real.txt"), "R");
  EXPECT_TRUE(fs::is_symlink(root + "/link.txt"));
  // Shortening truncates.
  EXPECT_EQ(save("a.txt", "2", shortHash("two\n")).at("n"), 1);
  EXPECT_EQ(base::testing::readFile(f), "2");
}

// The table sends the base "x", which fits none of these files, and still expects 413, 415, 403 or
// 404. So those checks come before the comparison that would give 409.
TEST_F(files, SaveRefusals) {
  put("big.txt", std::string(262145, 'a'));
  put("max.txt", std::string(262144, 'a'));
  // A zero byte passes as UTF-8 but makes the file binary, so it is turned away like the Latin-1
  // file.
  put("zero.txt", std::string("a\0b", 3));
  put("latin.txt", "caf\xE9\n");
  put(".env", "K=1");
  put("d/x", "");
  ::mkfifo((root + "/fifo").c_str(), 0644);
  fs::create_symlink(home / "outside.txt", root + "/out");
  struct {
    std::string p;
    int code;
    std::string msg;
  } cases[] = {
      {"big.txt", 413, "文件超过 256 KB，不在手机上改"},
      {"zero.txt", 415, "不是文本文件，不在手机上改"},
      {"latin.txt", 415, "不是文本文件，不在手机上改"},
      {".env", 403, "看名字像密钥或凭据，不读也不写"},
      {"d", 404, "没有这个文件"},
      {"fifo", 404, "没有这个文件"},
      {"gone.txt", 404, "没有这个文件或文件夹（可能刚被移走或删掉了）"},
      {"out", 403, "它指到这个目录外面去了（符号链接），不打开"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(writeRefused("save", {{"p", c.p}, {"text", "new"}, {"base", "x"}, {"ok", true}}),
              (std::pair{c.code, c.msg}))
        << c.p;
  EXPECT_EQ(base::testing::readFile(root + "/latin.txt"), "caf\xE9\n");
  EXPECT_EQ(base::testing::readFile(home / "outside.txt"), "outside secret\n");
  // A file of exactly 262144 bytes can still be edited, as it could be read.
  EXPECT_EQ(save("max.txt", "m", shortHash(std::string(262144, 'a'))).at("outcome"), "confirmed");
  // A read-only file is not written.
  std::string ro = put("ro.txt", "ro");
  ::chmod(ro.c_str(), 0444);
  // Skipped where the user can write regardless of the mode, as root can. The base is correct
  // here, so the missing permission is the one reason to refuse. Replacing a file needs rights on
  // the folder only, so the file's own mode has to be checked separately.
  if (::access(ro.c_str(), W_OK) != 0) {
    EXPECT_EQ(writeRefused("save", {{"p", "ro.txt"}, {"text", "x"}, {"base", shortHash("ro")}, {"ok", true}}),
              (std::pair{403, std::string("写不进去")}));
  }
}

// An undo acts only if the file still holds what the recorded write left there. A successful undo,
// or one that finds the file gone, uses the record up; a refusal because of other edits keeps it
// for another try.
TEST_F(files, UndoSequences) {
  const std::pair<int, std::string> undone{410, "这次修改已经撤销过了，或者已经超过 24 小时"};
  // new, then undo: gone; again: 410.
  std::string t = wrote("new", {{"name", "n.txt"}, {"text", "n"}, {"ok", true}}).at("undo").as_string().c_str();
  // Undoing a creation removes the file, which the answer reports as "gone".
  json::Object m = undo(t);
  EXPECT_EQ(m.at("outcome"), "confirmed");
  EXPECT_EQ(m.at("gone"), true);
  EXPECT_FALSE(fs::exists(root + "/n.txt"));
  EXPECT_EQ(writeRefused("undo", {{"undo", t}, {"ok", true}}), undone);
  // save, edited on the Mac: 409 and untouched; the record stays and works once it matches again.
  std::string f = put("a.txt", "one\n");
  struct stat before {};
  ::stat(f.c_str(), &before);
  t = save("a.txt", "two\n", shortHash("one\n")).at("undo").as_string().c_str();
  writeFile(f, "mac\n");
  EXPECT_EQ(writeRefused("undo", {{"undo", t}, {"ok", true}}),
            (std::pair{409, std::string("在那之后它又被改过了，没有撤销（不碰别人的改动）")}));
  EXPECT_EQ(base::testing::readFile(f), "mac\n");
  // Restores the exact text the save had written. The comparison is by content, so the rewrite in
  // between does not matter.
  writeFile(f, "two\n");
  m = undo(t);
  EXPECT_EQ(m.at("outcome"), "confirmed");
  EXPECT_EQ(m.at("h").as_string(), shortHash("one\n"));
  // An undo cannot itself be undone, so no new token is handed out.
  EXPECT_FALSE(m.contains("undo"));
  EXPECT_EQ(base::testing::readFile(f), "one\n");
  struct stat after {};
  ::stat(f.c_str(), &after);
  // The replacement made by the undo keeps the mode, just as a save does.
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(writeRefused("undo", {{"undo", t}, {"ok", true}}), undone);
  // save, then the file deleted: noop, and the record is gone.
  t = save("a.txt", "three\n", shortHash("one\n")).at("undo").as_string().c_str();
  fs::remove(f);
  m = undo(t);
  EXPECT_EQ(m.at("outcome"), "noop");
  EXPECT_EQ(m.at("detail"), "文件已经不在了");
  EXPECT_EQ(writeRefused("undo", {{"undo", t}, {"ok", true}}), undone);
  EXPECT_FALSE(fs::exists(f));
  // The file replaced by a link leading out: refused, nothing touched.
  put("b.txt", "b");
  t = save("b.txt", "B", shortHash("b")).at("undo").as_string().c_str();
  fs::remove(root + "/b.txt");
  // The name now resolves outside the folder, so the undo stops with 403 before it reads or writes
  // the target.
  fs::create_symlink(home / "outside.txt", root + "/b.txt");
  EXPECT_EQ(writeRefused("undo", {{"undo", t}, {"ok", true}}), (std::pair{403, std::string("不在这个目录里了")}));
  EXPECT_EQ(base::testing::readFile(home / "outside.txt"), "outside secret\n");
  // A token that was never issued gets the same answer as one already used or expired.
  EXPECT_EQ(writeRefused("undo", {{"undo", "unknown"}, {"ok", true}}), undone);
}

// The book keeps 32 records, each for 24 hours. Thirty-three saves therefore push out exactly one,
// the oldest.
TEST_F(files, UndoBookLimits) {
  put("a.txt", "0");
  std::vector<std::string> tokens;
  for (int i = 1; i <= 33; ++i) {
    // Save i expects the text i - 1 on disk, so the saves form an unbroken chain starting from
    // "0".
    tokens.push_back(save("a.txt", std::to_string(i), shortHash(std::to_string(i - 1))).at("undo").as_string().c_str());
    // Gives every record a time of its own, so which one is oldest is never a tie.
    clock.advance(1ms);
  }
  const std::pair<int, std::string> undone{410, "这次修改已经撤销过了，或者已经超过 24 小时"};
  EXPECT_EQ(writeRefused("undo", {{"undo", tokens[0]}, {"ok", true}}), undone);
  EXPECT_EQ(undo(tokens[32]).at("outcome"), "confirmed");  // the 33rd pushed out only the first
  EXPECT_EQ(base::testing::readFile(root + "/a.txt"), "32");
  // The file holds "32" by now, while this record expects "2". The answer 409 instead of 410
  // proves that the record is still in the book.
  EXPECT_EQ(writeRefused("undo", {{"undo", tokens[1]}, {"ok", true}}).first, 409);  // kept, but edited since

  base::FakeClock c;
  undoBook book(c);
  std::string a = book.add({"save", "/x", "x", "b", "h", {}});
  // At exactly 24 hours a record is still valid; one second more and it is gone.
  c.advance(24h);
  EXPECT_TRUE(book.get(a));
  c.advance(1s);
  EXPECT_FALSE(book.get(a));
  std::string b = book.add({"new", "/y", "y", "", "h", {}});
  EXPECT_TRUE(book.get(b));
  book.drop(b);
  EXPECT_FALSE(book.get(b));
}

// With an undo folder set, each record is also a file named after its token, so a new driver can
// take it up again.
TEST_F(files, UndoRecordsOutliveARestartForTheirDay) {
  undoDir = home / "state/undo";
  // Records lie in a subfolder named by the hash of the shared folder's canonical path, which
  // keeps the records of different folders apart.
  std::string shelf = undoDir + "/" + shortHash(fs::canonical(root).string());
  std::string f = put("a.txt", "one\n");
  std::string saved = save("a.txt", "two\n", shortHash("one\n")).at("undo").as_string().c_str();
  std::string made = wrote("new", {{"name", "n.txt"}, {"text", "n"}, {"ok", true}}).at("undo").as_string().c_str();
  struct stat st {};
  ASSERT_EQ(::stat(shelf.c_str(), &st), 0);
  // Folder and records are open to their owner alone, whatever the umask of the process.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((shelf + "/" + saved + ".json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  d.reset();  // the agent restarts
  // This call builds the new driver, which can know the token only from the file on disk. Using
  // the record must also delete that file.
  json::Object m = undo(saved);
  EXPECT_EQ(m.at("outcome"), "confirmed");
  EXPECT_EQ(base::testing::readFile(f), "one\n");
  EXPECT_FALSE(fs::exists(shelf + "/" + saved + ".json"));
  EXPECT_EQ(undo(made).at("gone"), true);
  EXPECT_TRUE(fs::is_empty(shelf));

  // A day and a second later the record is neither used nor kept; so are the records of other
  // folders, a damaged record and what a crash left half written.
  std::string late = save("a.txt", "three\n", shortHash("one\n")).at("undo").as_string().c_str();
  std::string other = undoDir + "/" + shortHash("/elsewhere");
  fs::create_directories(other);
  fs::copy_file(shelf + "/" + late + ".json", other + "/" + late + ".json");
  writeFile(shelf + "/AAAAAAAAAAAAAAAA.json", "{");
  writeFile(shelf + "/.tmp-123456.tmp", "half");
  ::chmod((shelf + "/AAAAAAAAAAAAAAAA.json").c_str(), 0600);
  // The driver goes before the clock moves on, so the expired record is met while loading and not
  // in the memory of a running driver.
  d.reset();
  clock.advance(24h + 1s);
  EXPECT_EQ(writeRefused("undo", {{"undo", late}, {"ok", true}}),
            (std::pair{410, std::string("这次修改已经撤销过了，或者已经超过 24 小时")}));
  EXPECT_TRUE(fs::is_empty(shelf));
  EXPECT_FALSE(fs::exists(other));
  EXPECT_EQ(base::testing::readFile(f), "three\n");
}

// A save and an undo start together from the same text y. Each checks the file and then replaces
// it, and if those two steps could interleave, both would report success and one write would be
// lost.
TEST_F(files, SaveAndUndoOfOneFileTakeTurns) {
  std::string f = put("r.txt", "v");
  // Builds the driver before any thread exists. The lazy creation in src() has no lock, so two
  // threads arriving first could both build one.
  src();
  auto body = [](json::Object o) {
    o["ok"] = true;
    return json::jsonBytes(o);
  };
  auto confirmed = [](const wire::FetchResult& r) {
    if (!r || !*r) return false;
    auto v = json::parse((*r)->Body);
    return v && v->is_object() && v->as_object().at("outcome") == "confirmed";
  };
  for (int i = 0; i < 150; ++i) {
    std::string x = base::testing::readFile(f), y = "y" + std::to_string(i) + "\n", z = "z" + std::to_string(i) + "\n";
    clock.advance(1ms);  // the undo book pushes out its oldest records
    std::string t = save("r.txt", y, shortHash(x)).at("undo").as_string().c_str();
    wire::FetchResult undone, saved;
    // Holds both threads until the other is there, so the two requests overlap as closely as
    // possible.
    std::latch go(2);
    {
      // The threads join at the end of this block, so both results are complete when they are read
      // below. Each thread writes only its own result.
      std::jthread a([&] {
        go.arrive_and_wait();
        undone = src().Fetch("undo", {}, body({{"undo", t}}));
      });
      std::jthread b([&] {
        go.arrive_and_wait();
        // The base is right only while y is on disk; once the undo has put x back, this save is
        // stale.
        saved = src().Fetch("save", {}, body({{"p", "r.txt"}, {"text", z}, {"base", shortHash(y)}}));
      });
    }
    // One of the two writes; the other finds the file changed and leaves it.
    bool undid = confirmed(undone), wroteZ = confirmed(saved);
    // Both succeeding would mean a lost write, and both failing would mean that one blocked the
    // other without writing.
    ASSERT_NE(undid, wroteZ) << "round " << i;
    const wire::FetchResult& loser = undid ? saved : undone;
    ASSERT_FALSE(loser) << "round " << i;
    EXPECT_EQ(loser.error().Code, 409) << "round " << i;
    // The file must hold the winner's text, which also shows that the loser, with its 409, changed
    // nothing.
    ASSERT_EQ(base::testing::readFile(f), undid ? x : z) << "round " << i;
  }
}

// A process saving one file over and over, killed at random moments: each time the file holds
// the old text or the new one, whole and with its mode, and the undo records left behind load.
TEST_F(files, ASaveKilledAtAnyMomentLeavesTheOldOrTheNewFile) {
  undoDir = home / "state/undo";
  std::string a, b;
  // Both texts stay under the 262144-byte save limit but are large enough that a kill can land in
  // the middle of a write.
  for (int i = 0; a.size() < 240900; ++i) a += "line " + std::to_string(i) + " of the first text\n";
  for (int i = 0; b.size() < 240900; ++i) b += "line " + std::to_string(i) + " of the second\n";
  std::string f = put("big.txt", a);
  ::chmod(f.c_str(), 0640);
  // Printed with a failure, because the moments of the kills cannot be told otherwise.
  unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> wait(0, 100000);
  constexpr int kKills = 60;
  int cut = 0;
  for (int round = 0; round < kKills; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The parent has not built a driver yet, so the child makes its own and no driver state is
    // copied across the fork.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      FilesDriver& w = src();
      auto saveOnce = [&] {
        // Picks the other text from what is on disk, so each save has a real change to write, also
        // in a child that starts after an interrupted one.
        std::string now = base::testing::readFile(f);
        const std::string& next = now == a ? b : a;
        (void)w.Fetch("save", {}, json::jsonBytes(json::Object{{"p", "big.txt"}, {"text", next}, {"base", shortHash(now)}, {"ok", true}}));
      };
      // Ready once a save is whole (however slow the machine), so every round leaves records.
      saveOnce();
      (void)!::write(ready[1], "r", 1);
      // The child leaves this loop only by being killed. It therefore never returns into the test
      // or runs the fixture's destructors on files the parent still needs.
      for (;;) saveOnce();
    }
    ::close(ready[1]);
    char c;
    // Waits for the child's byte. The parent has closed its own write end, so a child that dies
    // early makes this read return 0 and fail instead of hanging.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(wait(rng)));  // the random moment
    ::kill(pid, SIGKILL);
    int status = 0;
    // Once the child is reaped nothing can write any more, so the file read next is its final
    // state.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    std::string now = base::testing::readFile(f);
    cut += now != a && now != b;
    ASSERT_TRUE(now == a || now == b) << "round " << round << " seed " << seed << ": " << now.size() << " bytes";
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    // The mode has to be right even if the kill came just after the replacement; setting it
    // afterwards would leave a gap.
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "round " << round;
  }
  EXPECT_EQ(cut, 0);
  // A restarted agent loads the records left behind and undoes the newest save when it was
  // recorded; after that write only the file is in the folder.
  d.reset();
  src();
  std::string now = base::testing::readFile(f);
  std::string token;
  for (const auto& e : fs::directory_iterator(undoDir + "/" + shortHash(fs::canonical(root).string()))) {
    std::string n = e.path().filename().string();
    // After the restart no half-written record may be left among the undo files, hence the check
    // that each name ends in .json.
    ASSERT_TRUE(n.ends_with(".json")) << n;
    auto m = json::parse(base::testing::readFile(e.path().string()));
    ASSERT_TRUE(m && m->is_object()) << n;
    // Looks for the record whose result is the text now on disk, the one undo that can apply.
    // Dropping the five characters of ".json" leaves the token.
    if (m->as_object().at("after").as_string() == shortHash(now)) token = n.substr(0, n.size() - 5);
  }
  if (!token.empty())
    EXPECT_EQ(undo(token).at("outcome"), "confirmed");
  else
    EXPECT_EQ(save("big.txt", now == a ? b : a, shortHash(now)).at("outcome"), "confirmed");
  EXPECT_EQ(topNames(root), std::set<std::string>{"big.txt"});
}

// The rows of a find answer as "rel flags size" texts, and the answer itself.
std::vector<std::string> rowsOf(const json::Object& m) {
  std::vector<std::string> out;
  if (!m.contains("e")) return out;
  for (const auto& r : m.at("e").as_array()) {
    const auto& a = r.as_array();
    out.push_back(std::string(a.at(0).as_string()) + " " + std::to_string(a.at(1).as_int64()) + " " +
                  std::to_string(a.at(2).as_int64()));
  }
  return out;
}

// A query is trimmed before its length is judged. Up to 200 characters are allowed, and line
// breaks or a zero byte are refused like an empty query.
TEST_F(files, FindQueryChecks) {
  put("a.txt");
  struct {
    std::string q;
    bool bad;
  } cases[] = {
      {"  ", true}, {"", true}, {std::string(201, 'a'), true}, {"a\nb", true}, {"a\rb", true},
      {std::string("a\0b", 3), true}, {std::string(200, 'a'), false}, {"  A.TXT ", false},
  };
  for (const auto& c : cases) {
    if (c.bad) {
      EXPECT_EQ(refused("find", {{"q", {c.q}}}), (std::pair{400, std::string("搜什么？")})) << c.q.size();
    } else {
      EXPECT_TRUE(fetch("find", {{"q", {c.q}}})) << c.q.size();
    }
  }
  json::Object m = ok("find", {{"q", {"  A.TXT "}}});
  // The answer repeats the trimmed query in its own letter case, although the match ignores case
  // and finds a.txt.
  EXPECT_EQ(m.at("q"), "A.TXT");
  EXPECT_EQ(m.at("via"), "walk");
  EXPECT_EQ(rowsOf(m), std::vector<std::string>{"a.txt 0 2"});
  EXPECT_EQ(refused("find", {{"q", {"a"}}, {"p", {".git"}}}).first, 403);
}

// An exact name comes first, then names that start with the query, then those that merely contain
// it. Among equals the shallower path wins, then the newer file, which is why b/README.md precedes
// the copy made 100 seconds older.
TEST_F(files, FindRanksByScoreDepthAndTime) {
  put("docs/old-readme.txt");
  put("README.md");
  put("a/README.md");
  put("b/README.md");
  put("readme");
  age(root + "/a/README.md", 100s);
  json::Object m = ok("find", {{"q", {"readme"}}});
  EXPECT_EQ(rowsOf(m), (std::vector<std::string>{"readme 0 2", "README.md 0 2", "b/README.md 0 2", "a/README.md 0 2",
                                                 "docs/old-readme.txt 0 2"}));
  // Rows: limits and "more".
  for (int i = 0; i < 61; ++i) put("many/f" + std::to_string(i) + ".log");
  // With 61 matches the default of 60 rows leaves one over and sets "more". A limit of 0 is raised
  // to 1, and a large one just gives all 61.
  struct {
    std::string l;
    size_t rows;
    bool more;
  } cases[] = {{"0", 1, true}, {"", 60, true}, {"61", 61, false}, {"500", 61, false}};
  for (const auto& c : cases) {
    wire::FetchQuery q{{"q", {".log"}}};
    if (!c.l.empty()) q["l"] = {c.l};
    json::Object r = ok("find", q);
    EXPECT_EQ(r.at("e").as_array().size(), c.rows) << c.l;
    EXPECT_EQ(r.at("more"), c.more) << c.l;
  }
}

TEST_F(files, FindWalkSkipsJunkHiddenAndLinkedFolders) {
  put("node_modules/x/findme.js");
  put("findme_node/ok.txt");
  put(".config/findme.conf");
  put("src/findme.cpp");
  put(".ssh/findme");
  writeFile(home / "elsewhere" , "");
  fs::create_directories(home / "outdir");
  writeFile(home / "outdir/findme-out.txt", "");
  fs::create_symlink(home / "outdir", root + "/linkdir");
  fs::create_symlink(root + "/src", root + "/srclink");
  fs::create_symlink("src/findme.cpp", root + "/findme-link");
  fs::create_directories(root + "/node_modules/findme");
  json::Object m = ok("find", {{"q", {"findme"}}});
  EXPECT_EQ(m.at("via"), "walk");
  EXPECT_EQ(m.at("partial"), false);
  // In find, a link's size is the length of its target text, here 14 characters, unlike the
  // target's byte count that ls shows.
  std::string linkRow = "findme-link 4 " + std::to_string(std::string("src/findme.cpp").size());
  // A folder found by name gets -1 for its count, as find does not look at how many entries it
  // has.
  EXPECT_EQ(rowsOf(m), (std::vector<std::string>{linkRow, "findme_node 1 -1", "src/findme.cpp 0 2"}));
  // Asking for hidden names opens .config, but junk folders stay closed and links to folders are
  // still not followed. Following srclink would list src/findme.cpp a second time.
  json::Object h = ok("find", {{"q", {"findme"}}, {"h", {"1"}}});
  auto rows = rowsOf(h);
  EXPECT_NE(std::find(rows.begin(), rows.end(), ".config/findme.conf 0 2"), rows.end());
  for (const auto& r : rows) {
    EXPECT_EQ(r.find("node_modules"), std::string::npos) << r;
    EXPECT_EQ(r.find("linkdir"), std::string::npos) << r;
    EXPECT_EQ(r.find("srclink/"), std::string::npos) << r;
  }
}

// The walk gives up after 50000 entries and says so with "partial". The second half fills the
// folder to exactly that number, which must still count as complete.
TEST_F(files, FindWalkStopsAfter50000Entries) {
  fs::create_directories(root + "/big");
  for (int i = 0; i < 60000; ++i) {
    int fd = ::open((root + "/big/" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  json::Object m = ok("find", {{"q", {"9"}}, {"l", {"200"}}});
  EXPECT_EQ(m.at("partial"), true);
  EXPECT_EQ(m.at("more"), true);
  fs::remove_all(root + "/big/");
  fs::create_directories(root + "/big");
  for (int i = 0; i < 49998; ++i) {
    int fd = ::open((root + "/big/" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ::close(fd);
  }
  EXPECT_EQ(ok("find", {{"q", {"9"}}}).at("partial"), false);  // the folder, big and 49998 files
}

// The system index is asked before the folder is walked. Its output is not taken as it stands:
// paths are cleaned, fenced like any other, and listed once.
TEST_F(files, FindAsksTheIndexFirst) {
  put("src/server.pem", "k");
  put("src/servers.txt");
  put("node_modules/server.js");
  put(".git/server");
  put("walked/server.md");
  fs::create_symlink(home / "outside.txt", root + "/server-out");
  fs::create_symlink("src/servers.txt", root + "/server-in");
  age(root + "/src/servers.txt", 100s);
  spot.started = true;
  // The lines include an empty one, a path with "..", junk, .git, a link leading out, a file
  // outside the root and a repeated path. Three rows are left of them.
  spot.out = root + "/src/server.pem\n\n" + root + "/src/../src/servers.txt\n" + root + "/node_modules/server.js\n" +
             root + "/.git/server\n" + root + "/server-out\n" + root + "/server-in\n" + home.path() +
             "/outside.txt\n" + root + "/src/server.pem\n";
  json::Object m = ok("find", {{"q", {"server"}}, {"p", {"src/.."}}});
  // The folder "src/.." cleans to the root, and the cleaned path is what reaches the command. The
  // arguments are separate strings, so no shell takes the query apart.
  EXPECT_EQ(spotArgv, (std::vector<std::string>{"mdfind", "-onlyin", root, "-name", "server"}));
  EXPECT_EQ(m.at("via"), "spotlight");
  EXPECT_EQ(m.at("p"), "");
  EXPECT_EQ(rowsOf(m), (std::vector<std::string>{"server-in 4 15", "src/server.pem 2 1", "src/servers.txt 0 2"}));
  // Only fenced paths, a failed run that printed nothing, or no start at all: the walk runs.
  struct {
    bool started, failed;
    std::string out;
  } cases[] = {
      {true, false, root + "/node_modules/server.js\n" + root + "/.git/server\n" + root + "/server-out\n"},
      {true, true, ""},
      {true, false, ""},
      {false, false, root + "/src/server.pem\n"},
  };
  for (const auto& c : cases) {
    // The order of the fields is started, out, failed, which differs from the order in the case
    // table.
    spot = {c.started, c.out, c.failed};
    json::Object w = ok("find", {{"q", {"server"}}});
    EXPECT_EQ(w.at("via"), "walk") << c.out;
    auto rows = rowsOf(w);
    // No index output names this file, so its presence proves that the folder was really walked.
    EXPECT_NE(std::find(rows.begin(), rows.end(), "walked/server.md 0 2"), rows.end()) << c.out;
  }
  // A failed run that printed lines still counts; the lines are capped at 3000.
  std::string lines;
  // The 3001 lines repeat one path, so they use up the line limit while giving a single row.
  // server.pem comes after the limit and stays unseen, which shows that lines are counted before
  // duplicates are dropped.
  for (int i = 0; i < 3001; ++i) lines += root + "/src/servers.txt\n";
  lines += root + "/src/server.pem\n";
  spot = {true, lines, true};
  EXPECT_EQ(rowsOf(ok("find", {{"q", {"server"}}})), std::vector<std::string>{"src/servers.txt 0 2"});
}

// An entry is reused while the folder time passed in is the same and its age is below the limit.
// Keys start with the folder path, followed by a bar and the listing options.
TEST(lsCacheTest, FolderTimeAgeAndDrops) {
  base::FakeClock clock;
  lsCache c(clock);
  int fills = 0;
  auto fill = [&]() -> std::optional<lsListing> {
    ++fills;
    lsListing l;
    // The listing gets as many entries as there have been fills, so its size tells which fill an
    // answer came from.
    l.ents.resize(static_cast<size_t>(fills));
    return l;
  };
  auto failing = []() -> std::optional<lsListing> { return std::nullopt; };
  EXPECT_EQ(c.get("/a/b|false||false", 1, fill)->ents.size(), 1u);
  EXPECT_EQ(c.get("/a/b|false||false", 1, fill)->ents.size(), 1u);
  EXPECT_EQ(c.get("/a/b|false||false", 2, fill)->ents.size(), 2u);  // the folder changed
  clock.advance(kLsCacheTTL);
  // The age equals the limit exactly, and that already counts as too old.
  EXPECT_EQ(c.get("/a/b|false||false", 2, fill)->ents.size(), 3u);  // too old
  c.get("/a/b|true|t|true", 2, fill);
  c.get("/a/bc|false||false", 2, fill);
  ASSERT_EQ(fills, 5);
  // Must drop both variants of /a/b but not /a/bc, so matching has to include the bar after the
  // path. Of the two lookups that follow, just the first one fills again.
  c.dropDir("/a/b");
  c.get("/a/b|true|t|true", 2, fill);
  c.get("/a/bc|false||false", 2, fill);
  EXPECT_EQ(fills, 6);  // only the variants of /a/b were dropped
  EXPECT_EQ(c.get("/x|false||false", 1, failing), nullptr);
  EXPECT_EQ(c.get("/x|false||false", 1, fill)->ents.size(), 7u);  // a failure is not stored
}

// ---- identity

TEST(projectIdentity, ChangesWithTheFolderAndTheLabel) {
  TempDir t;
  std::string p = t / "p";
  fs::create_directory(p);
  std::string a = fileProjectAt(p, p);
  EXPECT_EQ(a.size(), 24u);
  EXPECT_EQ(fileProjectAt(p, p), a);
  EXPECT_NE(fileProjectAt(p, "other"), a);
  writeFile(t / "f", "x");
  EXPECT_EQ(fileProjectAt(t / "f", "l"), "");
  EXPECT_EQ(fileProjectAt(t / "none", "l"), "");
  // Made again under the same path: another inode or birth.
  std::string keep = t / "keep";
  fs::create_directory(keep);  // holds the old inode so it is not reused at once
  // Renaming moves the old folder without freeing its inode, so the folder made next at this path
  // cannot receive the same number.
  fs::rename(p, keep + "/p");
  fs::create_directory(p);
  EXPECT_NE(fileProjectAt(p, p), a);
}

// Trailing zeros of the fraction are dropped and leading ones kept; a whole second has no fraction
// at all.
TEST(projectIdentity, BirthText) {
  EXPECT_EQ(birthText({true, 1767225600, 0}), "2026-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(birthText({true, 1767225600, 120000000}), "2026-01-01 00:00:00.12 +0000 UTC");
  EXPECT_EQ(birthText({true, 1767225600, 1}), "2026-01-01 00:00:00.000000001 +0000 UTC");
  EXPECT_EQ(birthText({}), "0001-01-01 00:00:00 +0000 UTC");
  // An all-zero record has no birth bit in its mask, so the time is unknown and not the start of
  // 1970.
  struct statx none {};
  EXPECT_FALSE(birth(none).known);
}

// ---- shared helpers

TEST(fileHelpers, NumExtAndCuts) {
  // Only the first value of a repeated key is read, so "e" gives 3 and not 9, and a leading plus
  // is accepted.
  wire::FetchQuery q{{"a", {"7"}}, {"b", {"x"}}, {"c", {"-5"}}, {"d", {"900"}}, {"e", {"+3", "9"}}};
  EXPECT_EQ(num(q, "a", 1, 10, 2), 7);
  // A value that is no number gives the default as it is, even though 99 lies above the upper
  // bound of 10.
  EXPECT_EQ(num(q, "b", 1, 10, 99), 99);  // the default is not clamped
  EXPECT_EQ(num(q, "c", 1, 10, 2), 1);
  EXPECT_EQ(num(q, "d", 1, 500, 2), 500);
  EXPECT_EQ(num(q, "e", 1, 10, 2), 3);
  EXPECT_EQ(num(q, "missing", 1, 10, 2), 2);
  // The extension is what follows the last dot of the last path part, in lower case. A dot in a
  // folder name does not count, while .bashrc yields "bashrc".
  struct {
    std::string in, want;
  } exts[] = {{"a.MD", "md"}, {"x/y.tar.gz", "gz"}, {".bashrc", "bashrc"}, {"noext", ""}, {"dot.", ""},
              {"a.b/c", ""}};
  for (const auto& e : exts) EXPECT_EQ(extOf(e.in), e.want) << e.in;
  // Only an unfinished character at the end is cut off. A genuine replacement character is
  // complete and stays. The cut removes at most four bytes, so five invalid ones leave one behind.
  struct {
    std::string in, want;
  } cuts[] = {{"ab\xE4\xBD", "ab"},
              {"ab\xE4\xBD\xA0", "ab\xE4\xBD\xA0"},
              {"ab\xEF\xBF\xBD", "ab\xEF\xBF\xBD"},
              {"a\xFF\xFF\xFF\xFF\xFF", "a\xFF"},
              {"", ""}};
  for (const auto& c : cuts) EXPECT_EQ(utf8Cut(c.in), c.want);
  EXPECT_TRUE(looksBinary("\xFF\xFEhi"));
  EXPECT_TRUE(looksBinary("\xFE\xFFhi"));
  // The first 8000 bytes are examined: a zero at index 7999 is seen, the one at index 8000 in the
  // next check is not.
  EXPECT_TRUE(looksBinary(std::string(7999, 'a') + '\0'));
  EXPECT_FALSE(looksBinary(std::string(8000, 'a') + '\0'));
  EXPECT_EQ(shortHash(""), "e3b0c44298fc1c149afbf4c8");
}

TEST(fileHelpers, ShortTimeLabel) {
  auto now = std::chrono::system_clock::now();
  time_t nt = std::chrono::system_clock::to_time_t(now);
  struct tm lt {};
  ::localtime_r(&nt, &lt);
  // Fixes the hour at 09:05 local time of the current day, so that adding an hour cannot cross
  // midnight, whenever the test runs.
  lt.tm_hour = 9;
  lt.tm_min = 5;
  lt.tm_sec = 0;
  auto today = std::chrono::system_clock::from_time_t(::mktime(&lt));
  EXPECT_EQ(hhmm2(today, today + 1h), "09:05");
  struct tm other = lt;
  // Picks a month that differs from the current one: February in January, January otherwise. Day 3
  // exists in every month, so the date needs no correction.
  other.tm_mon = lt.tm_mon == 0 ? 1 : 0;
  other.tm_mday = 3;
  auto then = std::chrono::system_clock::from_time_t(::mktime(&other));
  // tm_mon counts from 0, hence the added 1 in the expected label.
  EXPECT_EQ(hhmm2(then, today), base::format("%d月3日 09:05", other.tm_mon + 1));
  EXPECT_EQ(hhmm2(base::SysTime{}, today), "");
}

// Digit runs compare by value, so z9 comes before z10. If the values are equal, the one with
// leading zeros goes first. A text is not less than itself, which sorting relies on.
TEST(fileHelpers, NaturalOrder) {
  struct {
    std::string a, b;
    bool less;
  } cases[] = {{"file1", "file2", true},  {"file2", "File10", true}, {"File10", "file2", false},
               {"a01", "a1", true},       {"a1", "a01", false},      {"a", "a0", true},
               {"B", "a", false},         {"z9", "z10", true},       {"x", "x", false},
               {"b", "ä", true},          {"a001b", "a1c", true}};
  for (const auto& c : cases) EXPECT_EQ(natLess(c.a, c.b), c.less) << c.a << " < " << c.b;
}

// A last line without a line break counts, but a final break does not open another one: "a\nb" and
// "a\nb\n" both have 2 lines. The long case checks that one line of 70000 bytes is still counted
// once.
TEST(fileHelpers, CountLines) {
  TempDir t;
  struct {
    std::string text;
    int64_t lines;
  } cases[] = {{"", 0}, {"a\nb", 2}, {"a\nb\n", 2}, {"\n", 1}, {std::string(70000, 'a') + "\n" + "b", 2}};
  for (const auto& c : cases) {
    writeFile(t / "f", c.text);
    int fd = ::open((t / "f").c_str(), O_RDONLY);
    EXPECT_EQ(countLines(fd, static_cast<int64_t>(c.text.size())), c.lines) << c.text.size();
    ::close(fd);
  }
}

// What the image attach opens of the folder: the cleaned path, the secret-file rule, folders
// and links that lead out, and a bounded read.
TEST_F(files, ProjectFilesForTheImageAttach) {
  put("docs/a.png", "12345");
  put("id_rsa", "k");
  fs::create_symlink(home / "outside.txt", root + "/out.png");
  auto a = src().openProjectFile("./docs/../docs/a.png");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->rel, "docs/a.png");
  // States that the file was really looked at, so the size and the flags below can be relied on.
  EXPECT_TRUE(a->examined);
  EXPECT_FALSE(a->dir);
  EXPECT_FALSE(a->secret);
  EXPECT_EQ(a->size, 5);
  // The second argument is a byte limit: a longer file is cut to it and not refused, while a limit
  // above the size gives the whole file.
  auto bytes = src().readProjectFile(*a, 3);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "123");
  EXPECT_EQ(src().readProjectFile(*a, 100).value_or(""), "12345");
  auto key = src().openProjectFile("id_rsa");
  ASSERT_TRUE(key);
  // A file with a key-like name is opened but marked, and a folder likewise; acting on the marks
  // is left to the caller.
  EXPECT_TRUE(key->secret);
  auto dir = src().openProjectFile("docs");
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->dir);
  auto gone = src().openProjectFile("none.png");
  // A missing file may come back as an error or as a result that was not examined; callers have to
  // deal with both. The path that climbs out of the folder is held to the same rule below.
  EXPECT_TRUE(!gone || !gone->examined);
  auto out = src().openProjectFile("out.png");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "它指到这个目录外面去了（符号链接），不打开");
  EXPECT_FALSE(src().openProjectFile("../outside.txt") && src().openProjectFile("../outside.txt")->examined);
}

}  // namespace
}  // namespace sources
