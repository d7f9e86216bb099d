/*
 * Tests the fences on real files in a temporary home folder that holds a shared folder with key
 * stores beside it. The name and path tests run tables of cases through single methods; the open
 * tests lay links or swap files first and then check code, message and resolved path. The messages
 * are written out here instead of being taken from the header, so a change of wording there fails
 * a test.
 */
#include "sources/files_fences.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/testing.h"

namespace sources {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;

// A fake home holding a shared folder "proj" and the key stores beside it.
struct fences : ::testing::Test {
  // Declared before root, which is built from it.
  TempDir home;
  std::string root = home / "proj";
  fences() {
    base::testing::lay(home.path(), {{"proj/src/a.txt", "a"},
                                     {"proj/docs/", ""},
                                     {"Library/Preferences/x.plist", "p"},
                                     {".Trash/old.txt", "t"},
                                     {".ssh/id_rsa", "k"},
                                     {"outside.txt", "o"}});
  }
  // Root and real get the same text. open compares realpath's result with real, so this suits a
  // home path without links in it.
  fileFences at(const std::string& r) const { return fileFences(r, r, home.path()); }
};

TEST_F(fences, CleanRelKeepsRequestsInsideTheFolder) {
  fileFences f = at(root);
  // a/../../b climbs past the top and lands on b. The long names stand on both sides of the 4096
  // limit, and the text with a NUL gets an explicit length because it would otherwise end after
  // the a.
  struct {
    std::string in;
    std::string out;
    int code;
  } cases[] = {
      {"../../etc/passwd", "etc/passwd", 0},
      {"", "", 0},
      {"/", "", 0},
      {".", "", 0},
      {"a//b/./c/", "a/b/c", 0},
      {"a/../../b", "b", 0},
      {std::string(4096, 'x'), std::string(4096, 'x'), 0},
      {std::string(4097, 'x'), "", 400},
      {std::string("a\0b", 3), "", 400},
  };
  for (const auto& c : cases) {
    auto r = f.cleanRel(c.in);
    // ASSERT and not EXPECT, since error() may be read only when there is no value.
    if (c.code) {
      ASSERT_FALSE(r) << c.in.size();
      EXPECT_EQ(r.error().Code, c.code);
      EXPECT_EQ(r.error().Msg, "路径不对");
    } else {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.out);
    }
  }
}

TEST_F(fences, BlockedInputBySegmentThenDenyList) {
  const std::string git = "版本库内部（.git）不打开：里面的配置可能带着令牌";
  const std::string secret = "看名字像放密钥的文件夹，不打开";
  const std::string tail = " 默认不进：里面多是钥匙串、密钥和登录信息";
  // The same home with the shared folder in three places: beside the key stores, above them and
  // inside one. Library is refused in the second and open in the third.
  fileFences proj = at(root);
  fileFences whole = at(home.path());
  fileFences inLibrary = at(home / "Library");
  struct {
    const fileFences* f;
    std::string rel;
    std::string want;
  } cases[] = {
      {&proj, "src/.GIT/config", git},
      {&proj, "Secrets/a.txt", secret},
      {&proj, "private-keys/x", secret},
      {&proj, " .aws /x", secret},
      {&proj, "src/a.txt", ""},
      {&proj, "", ""},
      {&whole, "Library/Preferences", "~/Library" + tail},
      {&whole, "library/preferences", "~/Library" + tail},
      {&whole, ".Trash", "~/.Trash" + tail},
      {&whole, ".ssh", secret},  // the segment test comes first
      {&whole, "proj/src", ""},
      {&inLibrary, "Preferences/x.plist", ""},  // the folder itself lies in ~/Library
  };
  for (const auto& c : cases) EXPECT_EQ(c.f->blockedInput(c.rel), c.want) << c.rel;
}

TEST(fileNames, SecretAndJunkPatterns) {
  // The tests below look at names alone, so these paths need not exist.
  fileFences f("/p", "/p", "");
  // tokenizer.py counts because it contains token, and id_ed25519.pub because a key name may go on
  // after its type.
  for (std::string n : {"config.pem", ".env.local", "id_ed25519.pub", "my-api_key.txt", "service-account.json",
                        "tokenizer.py", "SERVER.KEY", "a/b/.netrc"})
    EXPECT_TRUE(f.secretFileHardened(n, "/p/" + n)) << n;
  // keys.md stays open: key counts as an ending, not as a part of the name.
  for (std::string n : {"notes.txt", "keys.md", "src/main.cpp"}) EXPECT_FALSE(f.secretFileHardened(n, "/p/" + n)) << n;
  // A harmless name below a secret folder, and a harmless link name whose target is a key.
  EXPECT_TRUE(f.secretFileHardened("a/.aws/config", "/p/a/.aws/config"));
  EXPECT_TRUE(f.secretFileHardened("link", "/p/keys/id_rsa"));
  for (std::string j : {"node_modules/x", "a/DIST/b.js", ".git/HEAD", "x/.DS_Store", "build"})
    EXPECT_TRUE(junkPath(j)) << j;
  // Each holds a listed word, but not as a whole segment.
  for (std::string j : {"builds/x", "distance.txt", "src/targets"}) EXPECT_FALSE(junkPath(j)) << j;
}

TEST(fileNames, WithinFoldComparesWholeSegments) {
  // Library and Lib are tried both ways round, since a plain text prefix would accept one of them.
  // An empty path lies nowhere, not even in "/".
  struct {
    std::string a, b;
    bool want;
  } cases[] = {
      {"/Users/A/Library/X", "/users/a/library", true},
      {"/Users/a/Lib", "/Users/a/Library", false},
      {"/Users/a/Library", "/Users/a/Lib", false},
      {"/x/../Users/a/Library/", "/Users/a/Library", true},
      {"/anything", "/", true},
      {"", "/", false},
      {"/a", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(withinFold(c.a, c.b), c.want) << c.a << " in " << c.b;
}

TEST_F(fences, DenyDirsListsResolvedFormsOnce) {
  // The other names resolve to themselves or do not exist, and so add no second entry.
  fs::create_directory_symlink(home / ".Trash", home / ".kube");
  auto d = denyDirs(home.path());
  // 14 names, and one resolved form for the link.
  ASSERT_EQ(d.size(), 15u);
  EXPECT_EQ(d[0], home / "Library");
  auto kube = std::find(d.begin(), d.end(), home / ".kube");
  ASSERT_NE(kube, d.end());
  EXPECT_EQ(*(kube + 1), fs::canonical(home / ".Trash").string());
  EXPECT_TRUE(denyDirs("").empty());
}

TEST_F(fences, OpenResolvesLinksAndRefusesWhatLeadsOut) {
  fs::create_directory_symlink("/etc", root + "/etc");
  fs::create_directory_symlink(root + "/docs", root + "/docs2");
  fs::create_symlink(home / "outside.txt", root + "/out.txt");
  fs::create_symlink(root + "/src/a.txt", root + "/a-link");
  fs::create_directory_symlink(home / ".ssh", root + "/keys");
  fs::create_symlink(root + "/nothing", root + "/dangling");
  // Taken once the folder exists, as canonical requires. It equals what realpath gives even when
  // the temporary folder is itself reached through a link.
  std::string real = fs::canonical(root).string();
  fileFences f(root, real, home.path());
  const std::string out = "它指到这个目录外面去了（符号链接），不打开";
  // keys/id_rsa gets the link message because leaving the folder is tested before the deny list.
  // .git/config does not exist and still gives 403, as the name is tested before the disk. A
  // dangling link counts as missing.
  struct {
    std::string p;
    int code;
    std::string msg;
    std::string real;
  } cases[] = {
      {"etc", 403, out, ""},
      {"etc/passwd", 403, out, ""},
      {"out.txt", 403, out, ""},
      {"docs2", 0, "", real + "/docs"},
      {"a-link", 0, "", real + "/src/a.txt"},
      {"../../src/a.txt", 0, "", real + "/src/a.txt"},
      {"", 0, "", real},
      {"missing.txt", 404, "没有这个文件或文件夹（可能刚被移走或删掉了）", ""},
      {"dangling", 404, "没有这个文件或文件夹（可能刚被移走或删掉了）", ""},
      {"src/a.txt/x", 404, "没有这个文件或文件夹（可能刚被移走或删掉了）", ""},
      {"keys/id_rsa", 403, out, ""},
      {".git/config", 403, "版本库内部（.git）不打开：里面的配置可能带着令牌", ""},
  };
  for (const auto& c : cases) {
    auto r = f.open(c.p);
    if (c.code) {
      ASSERT_FALSE(r) << c.p;
      EXPECT_EQ(r.error().Code, c.code) << c.p;
      EXPECT_EQ(r.error().Msg, c.msg) << c.p;
    } else {
      ASSERT_TRUE(r) << c.p << ": " << r.error().Msg;
      EXPECT_EQ(r->real, c.real);
    }
  }
}

TEST_F(fences, BlockedHardenedFencesResolvedPaths) {
  fileFences whole = at(home.path());
  // The fences work on the text of the path, so this folder need not exist.
  EXPECT_EQ(whole.blockedHardened(home / "proj/.git"), "版本库内部（.git）不打开：里面的配置可能带着令牌");
  // The message shows the spelling of the deny entry, not that of the path.
  EXPECT_EQ(whole.blockedHardened(home / "LIBRARY/Preferences"),
            "~/Library 默认不进：里面多是钥匙串、密钥和登录信息");
  EXPECT_EQ(whole.blockedHardened(home / "proj/src"), "");
  // A path outside the folder gets only the deny test.
  EXPECT_EQ(at(root).blockedHardened("/elsewhere/.ssh"), "");
}

TEST_F(fences, CheckedOpenRefusesASwappedFile) {
  fileFences f = at(root);
  auto p = f.open("src/a.txt");
  ASSERT_TRUE(p);
  EXPECT_TRUE(openChecked(*p, O_RDONLY));
  // The file is replaced by another one after open resolved it.
  fs::rename(root + "/src/a.txt", root + "/src/b.txt");
  // The first file lives on as b.txt and keeps its inode, so the new one must have another. Had it
  // been deleted, the number could have been used again.
  base::testing::writeFile(root + "/src/a.txt", "other");
  auto swapped = openChecked(*p, O_RDONLY);
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().fetch.Code, 403);
  EXPECT_EQ(swapped.error().fetch.Msg, "它指到这个目录外面去了（符号链接），不打开");
  // ... or by a link to a file outside.
  fs::remove(root + "/src/a.txt");
  fs::create_symlink(home / "outside.txt", root + "/src/a.txt");
  // The open fails on the link itself, and its target is not reached.
  auto linked = openChecked(*p, O_RDONLY);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().fetch.Msg, "它指到这个目录外面去了（符号链接），不打开");
  fs::remove(root + "/src/a.txt");
  // A missing file is no swap, so errno comes through instead of 0.
  auto gone = openChecked(*p, O_RDONLY);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().err, ENOENT);
}

TEST_F(fences, RelOfFoldAndTilde) {
  fileFences f(root, root, home.path());
  EXPECT_EQ(f.relOf(root + "/a/b"), (std::pair<std::string, bool>{"a/b", true}));
  // A sibling whose name merely begins like the folder's.
  EXPECT_EQ(f.relOf(root + "x/a"), (std::pair<std::string, bool>{"", false}));
  std::string upper = root;
  // toupper takes the value of an unsigned char; a negative one would be undefined.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(f.relOfFold(upper + "/A/B"), (std::pair<std::string, bool>{"A/B", true}));
  // Unlike relOfFold, inside compares exact bytes.
  EXPECT_FALSE(f.inside(upper + "/A"));
  EXPECT_EQ(f.tilde(home / ".aws"), "~/.aws");
  EXPECT_EQ(f.tilde(home.path() + "x/.aws"), home.path() + "x/.aws");
}

}  // namespace
}  // namespace sources
