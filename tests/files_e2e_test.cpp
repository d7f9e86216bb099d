// orvik up with a shared folder and the real probe: the recent list follows the folder, an
// open shows the file, and the fetch route answers the folder operations with their codes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "base/e2e.h"
#include "base/json.h"
#include "base/process.h"
#include "base/testing.h"
#include "tests/up_testing.h"

namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using namespace std::chrono_literals;
using base::e2e::eventually;
using base::testing::TempDir;
using base::testing::writeFile;

// Each test gets its own folder and its own orvik process. A fatal failure in SetUp makes gtest
// skip the test body, so the tests can rely on a started process.
class FilesUp : public ::testing::Test {
 protected:
  void SetUp() override {
    proj = tmp / "proj";
    // Several sizes and bytes are chosen for one answer below. a.txt is 6 + 5 = 11 bytes, which
    // stat must report. big.txt is 256 * 1024 + 1 bytes, the smallest size over the limit in the
    // 413 message. latin.txt ends in 0xE9, which opens a multi-byte UTF-8 sequence that nothing
    // continues, so it is not valid UTF-8.
    base::testing::lay(proj, {{"a.txt", "alpha\nbeta\n"},
                              {"sub/b.md", "# b\n"},
                              {"id_rsa", "key"},
                              {"big.txt", std::string(262145, 'a')},
                              {"latin.txt", "caf\xE9"}});
    // The link sits inside the shared folder but leads out of it. The cases for p=etc and
    // p=etc/passwd expect 403 because of it, and the walk of find meets it too.
    fs::create_symlink("/etc", proj + "/etc");
    // The process gets this directory as its TMPDIR, so it has to exist before the start below.
    fs::create_directories(tmp / "t");
    // The pause file is only named here and does not exist yet, so the process starts unpaused.
    // WritesUndoAndThePause creates it later.
    ASSERT_TRUE(up.start("files:" + proj, tmp / "home", tmp / "data",
                         {"KELVANE_PRIVACY_PAUSE_FILE=" + pauseFile(), "TMPDIR=" + tmp / "t"}));
  }
  std::string atoms() { return up.atoms(); }
  // The query goes into the URL as it stands, so a caller percent-encodes it: "q=%20" sends one
  // space, and "a%00b" a name with a zero byte. An empty query leaves out the question mark too.
  base::e2e::HttpReply fetch(const std::string& op, const std::string& query) {
    return up.call("GET", "/api/fetch/mac/files/" + op + (query.empty() ? "" : "?" + query));
  }
  std::string error(const base::e2e::HttpReply& r) { return base::e2e::jsonField(r.body, "error"); }
  base::e2e::HttpReply post(const std::string& op, const std::string& body) {
    return up.call("POST", "/api/fetch/mac/files/" + op, body);
  }
  // SetUp and the test that pauses both take the path from here, so the file one creates is the
  // file the process was told about.
  std::string pauseFile() { return tmp / "paused"; }

  // Members are destroyed in reverse order, so the process object goes before the folder it works
  // in. Moving tmp below up would turn that round.
  TempDir tmp;
  std::string proj;
  tests::UpProcess up;
};

TEST_F(FilesUp, RecentOpenAndFetches) {
  // What the probe sees reaches the atoms with a delay, hence the polling. The other tests of this
  // fixture wait for the same root atom before they send their first request.
  ASSERT_TRUE(eventually([&] { return atoms().find("@mac/files/root text proj") != std::string::npos; })) << atoms();
  // A touched file enters the recent list.
  writeFile(proj + "/sub/new.txt", "fresh\nlines\n");
  ASSERT_TRUE(eventually([&] { return atoms().find("new.txt") != std::string::npos; })) << atoms();
  // The arg "0" picks the first row of the recent list. The path checked below shows that this row
  // is the file written last, sub/new.txt.
  auto act = up.call("POST", "/api/act", R"({"addr":"mac/files/recent","verb":"open","arg":"0"})");
  EXPECT_EQ(act.status, 200) << act.body;
  // Both searches use one copy of the atoms, so the path and the file text have to be there at the
  // same moment, not in two different polls.
  EXPECT_TRUE(eventually([&] {
    std::string a = atoms();
    return a.find("@mac/files/path text sub/new.txt") != std::string::npos &&
           a.find("@mac/files/file text fresh") != std::string::npos;
  })) << atoms();

  auto ls = fetch("ls", "p=sub");
  ASSERT_EQ(ls.status, 200) << ls.body;
  auto v = json::parse(ls.body);
  ASSERT_TRUE(v && v->is_object());
  // The two entries are b.md from SetUp and new.txt written above. The name is that of the shared
  // folder, "proj", even though the listing is of sub.
  EXPECT_EQ(v->as_object().at("total"), 2);
  EXPECT_EQ(v->as_object().at("name").as_string(), "proj");
  auto st = fetch("stat", "p=a.txt");
  EXPECT_EQ(st.status, 200);
  EXPECT_NE(st.body.find(R"("size":11)"), std::string::npos) << st.body;
  auto rd = fetch("read", "p=a.txt&full=1");
  EXPECT_EQ(rd.status, 200);
  // In a raw string \n is a backslash and an n, which is how the JSON reply spells a line break.
  // An ordinary literal would look for real line breaks and find none.
  EXPECT_NE(rd.body.find(R"("text":"alpha\nbeta\n")"), std::string::npos) << rd.body;
  EXPECT_NE(rd.body.find(R"("h":")"), std::string::npos) << rd.body;

  // Each row is one request with the status and the whole error text it must give. The requests
  // only read, so rows can be added or moved freely.
  struct {
    std::string op, query;
    int status;
    std::string msg;
  } cases[] = {
      {"ls", "p=a.txt", 400, "这不是文件夹"},
      {"ls", "p=nope", 404, "没有这个文件或文件夹（可能刚被移走或删掉了）"},
      {"ls", "p=etc", 403, "它指到这个目录外面去了（符号链接），不打开"},
      {"ls", "p=.git", 403, "版本库内部（.git）不打开：里面的配置可能带着令牌"},
      {"ls", "p=a%00b", 400, "路径不对"},
      {"stat", "p=etc/passwd", 403, "它指到这个目录外面去了（符号链接），不打开"},
      {"read", "p=id_rsa", 403, "看名字像密钥或凭据，不读内容"},
      {"read", "p=sub", 400, "这是文件夹"},
      {"read", "p=big.txt&full=1", 413, "文件超过 256 KB，不在手机上改"},
      {"read", "p=latin.txt&full=1", 415, "不是 UTF-8 文本，不在手机上改"},
      // Cleaned to etc/passwd inside the folder, where etc is the link out.
      {"read", "p=..%2F..%2Fetc%2Fpasswd", 403, "它指到这个目录外面去了（符号链接），不打开"},
      {"read", "p=..%2F..%2Fnothing", 404, "没有这个文件或文件夹（可能刚被移走或删掉了）"},
      {"nope", "", 404, "文件来源没有这个操作：nope"},
      {"ls", "project=other", 500, "moved：共享目录已变化，请回到原项目"},
  };
  // EXPECT lets the loop go on after a failing row, and the printed op and query tell which row it
  // was.
  for (const auto& c : cases) {
    auto r = fetch(c.op, c.query);
    EXPECT_EQ(r.status, c.status) << c.op << "?" << c.query << " " << r.body;
    EXPECT_EQ(error(r), c.msg) << c.op << "?" << c.query;
  }

  // No index search here: the walk finds by name, keeping out the link leading out.
  auto found = fetch("find", "q=B.M");
  EXPECT_EQ(found.status, 200) << found.body;
  EXPECT_EQ(base::e2e::jsonField(found.body, "via"), "walk") << found.body;
  // "B.M" finds b.md, so upper and lower case are treated alike. The 4 is the byte length of "#
  // b\n", the content SetUp gave the file.
  EXPECT_NE(found.body.find(R"(["sub/b.md",0,4,)"), std::string::npos) << found.body;
  // %20 decodes to a single space. A query of nothing but blanks is refused like a missing one
  // instead of matching every name.
  auto noQuery = fetch("find", "q=%20");
  EXPECT_EQ(noQuery.status, 400);
  EXPECT_EQ(error(noQuery), "搜什么？");

  // The trigger catalog walks the shared folder.
  auto trig = up.call("GET", "/api/triggers?device=mac");
  EXPECT_EQ(trig.status, 200) << trig.body;
  EXPECT_NE(trig.body.find(R"("rootName":"proj")"), std::string::npos) << trig.body;
  EXPECT_NE(trig.body.find(R"("a.txt")"), std::string::npos) << trig.body;

  // The folder replaced by another one at the same path.
  fs::rename(proj, tmp / "proj-old");
  // The path is valid again and a.txt exists in it, but it is a different directory. A check by
  // path alone would serve the new content, so the refusals below prove that the folder itself is
  // recognised.
  fs::create_directories(proj);
  writeFile(proj + "/a.txt", "other");
  EXPECT_TRUE(eventually([&] {
    std::string a = atoms();
    // The status text is accepted with underscores or with spaces around "Mac"; either spelling
    // ends the wait.
    return a.find("@mac/files/status text 项目目录已变化，请在_Mac_重新选择") != std::string::npos ||
           a.find("@mac/files/status text 项目目录已变化，请在 Mac 重新选择") != std::string::npos;
  })) << atoms();
  EXPECT_NE(atoms().find("reason=projectMissing"), std::string::npos) << atoms();
  // In the old folder ls on a.txt gave 400 for not being a folder. Now it gives the same 500 as
  // stat and read, so the check of the folder comes before the check of the path.
  for (std::string op : {"ls", "stat", "read"}) {
    auto r = fetch(op, "p=a.txt");
    EXPECT_EQ(r.status, 500) << op;
    EXPECT_EQ(error(r), "moved：共享目录已变化，请回到原项目") << op;
  }
}

// A PDF of n pages, each with a rectangle, its cross-reference table counted here.
std::string pdfOf(int n) {
  // An object's number is its index here plus one: the catalog is 1, the page tree 2, the pages 3
  // to n+2 and their contents n+3 to 2n+2. With n = 3 the pages are 3, 4, 5 and the contents 6, 7,
  // 8. The references are written out before the objects exist, so the order of the pushes must
  // stay as it is.
  std::vector<std::string> objs{"<< /Type /Catalog /Pages 2 0 R >>"};
  std::string kids;
  for (int i = 0; i < n; ++i) kids += std::to_string(3 + i) + " 0 R ";
  objs.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>");
  for (int i = 0; i < n; ++i)
    objs.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 300] /Contents " + std::to_string(3 + n + i) +
                   " 0 R >>");
  for (int i = 0; i < n; ++i) {
    // A blue filled rectangle whose width grows by page: 50, 90, 130. No two pages of the document
    // look alike.
    std::string st = "0 0 1 rg 20 20 " + std::to_string(50 + 40 * i) + " 100 re f";
    // Length counts the drawing commands only, not the line break before endstream.
    objs.push_back("<< /Length " + std::to_string(st.size()) + " >>\nstream\n" + st + "\nendstream");
  }
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> at;
  for (size_t i = 0; i < objs.size(); ++i) {
    // The offset is taken before the object is appended, because the cross-reference table must
    // point at the first byte of "N 0 obj".
    at.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
  }
  size_t xref = out.size();
  // The table has one entry more than there are objects, since entry 0 is the head of the free
  // list. Three pages make 8 objects, so the header reads "0 9", and Size in the trailer is the
  // same 9.
  out += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t a : at) {
    char line[32];
    // An entry has a fixed width of 20 bytes: 10 digits, a space, 5 digits, a space, "n", a space
    // and the line break. Readers find entry k by multiplying, so the space before the line break
    // must stay.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", a);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// Width and height of a picture by ImageMagick's identify, with the coder given.
std::string sizeOf(const std::string& coder, const std::string& bytes, const std::string& dir) {
  // The file name has no extension, so the coder alone decides how the bytes are read. Bytes of
  // another format then fail instead of being recognised by their content. Each call overwrites
  // the file of the one before.
  std::string f = dir + "/probe-picture";
  writeFile(f, bytes);
  // "[0]" asks for the first frame only, so one size is printed. On failure the result is "?",
  // which equals no expected size and shows up as a plain mismatch.
  auto r = base::run({"/usr/bin/identify", "-format", "%wx%h", coder + ":" + f + "[0]"}, base::e2e::kHang);
  return r && r->status.ok() ? r->out : "?";
}

// The X-Meta header, percent-decoded.
std::string metaOf(const base::e2e::HttpReply& r) {
  std::string_view m = r.headers.get("X-Meta");
  std::string out;
  for (size_t i = 0; i < m.size(); ++i) {
    // An escape needs two more characters after the percent sign. "%22" becomes the byte 0x22, a
    // double quote; a percent sign too near the end is copied as it is.
    if (m[i] == '%' && i + 2 < m.size()) {
      out += static_cast<char>(std::stoi(std::string(m.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += m[i];
    }
  }
  return out;
}

// Every tool must be present and executable. With one missing the picture tests are skipped, not
// failed.
bool pictureToolsHere() {
  for (const char* t : {"/usr/bin/convert", "/usr/bin/identify", "/usr/bin/pdftoppm", "/usr/bin/pdfinfo",
                        "/usr/bin/rsvg-convert"})
    if (::access(t, X_OK) != 0) return false;
  return true;
}

TEST_F(FilesUp, Previews) {
  if (!pictureToolsHere())
    GTEST_SKIP() << "ImageMagick, poppler-utils or librsvg2-bin missing (scripts/install-deps installs them)";
  // Both pictures are 1600x900, so the expected sizes below follow from the ratio 16:9. The plasma
  // pattern is noisy and compresses badly, which gives the JPEG the file size asserted further
  // down.
  for (auto [pattern, name] : {std::pair{"gradient:red-blue", "wide.png"}, std::pair{"plasma:", "photo.jpg"}}) {
    std::string out = (std::string(name).ends_with("png") ? "png:" : "jpeg:") + proj + "/" + name;
    auto r = base::run({"/usr/bin/convert", "-size", "1600x900", pattern, out}, base::e2e::kHang);
    ASSERT_TRUE(r && r->status.ok()) << name;
  }
  // The leading dash in the name would read as an option if the name reached a tool bare. Here the
  // folder in front keeps convert from taking it so.
  ASSERT_TRUE(base::run({"/usr/bin/convert", "-size", "64x48", "xc:green", "png:" + proj + "/-small.png"}, base::e2e::kHang));
  // PNG bytes under a .jpg name: the thumbnail of this file is expected to fail, although wide.png
  // with the same bytes gets one.
  fs::copy_file(proj + "/wide.png", proj + "/png-named.jpg");
  writeFile(proj + "/broken.png", "not a picture");
  writeFile(proj + "/broken.heic", "not a picture");
  writeFile(proj + "/doc.pdf", pdfOf(3));
  writeFile(proj + "/icon.svg", R"(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="50">)"
                                R"(<rect width="100" height="50" fill="red"/></svg>)");
  writeFile(proj + "/report.docx", "not really");
  ASSERT_TRUE(eventually([&] { return atoms().find("@mac/files/root text proj") != std::string::npos; })) << atoms();

  // Thumbnails: one frame per path, pictures for what converts, "i - 0" for the rest.
  ASSERT_GT(fs::file_size(proj + "/photo.jpg"), 307200u);
  // A frame is numbered by the position of its p in this query, from 0: wide.png is 0, sub 1,
  // photo.jpg 2, and so on to id_rsa at 9. The numbers checked below depend on this order.
  auto th = fetch("thumbs",
                  "w=120&p=wide.png&p=sub&p=photo.jpg&p=broken.png&p=doc.pdf&p=icon.svg&p=report.docx&"
                  "p=png-named.jpg&p=-small.png&p=id_rsa");
  ASSERT_EQ(th.status, 200) << th.body;
  EXPECT_EQ(th.headers.get("Content-Type"), "application/octet-stream");
  std::map<int, std::pair<std::string, std::string>> frames;
  // A view into th.body that shrinks from the front as frames are taken off; the bytes themselves
  // are copied into the map.
  std::string_view rest = th.body;
  while (!rest.empty()) {
    // A frame is a text line "index type length" followed by that many bytes. The length is needed
    // because picture bytes can contain line breaks themselves.
    size_t nl = rest.find('\n');
    ASSERT_NE(nl, std::string_view::npos) << rest.substr(0, 80);
    std::string head(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
    int i = 0;
    size_t n = 0;
    char type[64];
    // %63s leaves room for the closing zero in the 64 bytes of type. All three fields must be
    // read, or n would say nothing about the data.
    ASSERT_EQ(std::sscanf(head.c_str(), "%d %63s %zu", &i, type, &n), 3) << head;
    // Checked before the cut below, since remove_prefix beyond the end of a view is undefined.
    ASSERT_LE(n, rest.size());
    // The map would silently replace an earlier frame with the same index, so a repeated one is
    // reported here.
    EXPECT_FALSE(frames.contains(i)) << i;
    frames[i] = {type, std::string(rest.substr(0, n))};
    rest.remove_prefix(n);
  }
  ASSERT_EQ(frames.size(), 10u);
  std::set<int> failed;
  for (const auto& [i, f] : frames)
    if (f.first == "-") failed.insert(i);
  // These are the folder sub, broken.png, report.docx, the PNG named .jpg and id_rsa. One path
  // that fails leaves the others their pictures and the reply its status 200.
  EXPECT_EQ(failed, (std::set<int>{1, 3, 6, 7, 9}));
  EXPECT_EQ(frames[0].first, "image/jpeg");
  // 900 * 120 / 1600 = 67.5, rounded up to 68.
  EXPECT_EQ(sizeOf("jpeg", frames[0].second, tmp.path()), "120x68");
  EXPECT_EQ(sizeOf("jpeg", frames[2].second, tmp.path()), "120x68");
  EXPECT_EQ(sizeOf("jpeg", frames[4].second, tmp.path()), "80x120");  // the PDF's first page
  EXPECT_EQ(frames[5].first, "image/png");
  // The drawing is 100x50 and comes out larger than it is, unlike the small PNG below, which keeps
  // its size.
  EXPECT_EQ(sizeOf("png", frames[5].second, tmp.path()), "120x60");
  EXPECT_EQ(sizeOf("jpeg", frames[8].second, tmp.path()), "64x48");  // not enlarged

  // img: a small plain image as it is, a large one converted to the side asked.
  auto own = fetch("img", "p=-small.png");
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.headers.get("Content-Type"), "image/png");
  // Byte for byte the file on disk, which together with orig in the metadata shows that nothing
  // was converted.
  EXPECT_EQ(own.body, base::testing::readFile(proj + "/-small.png"));
  EXPECT_NE(metaOf(own).find(R"("orig":true)"), std::string::npos)
      << metaOf(own);
  auto big = fetch("img", "p=photo.jpg&w=400");
  EXPECT_EQ(big.status, 200) << big.body;
  EXPECT_EQ(big.headers.get("Content-Type"), "image/jpeg");
  // 900 * 400 / 1600 = 225.
  EXPECT_EQ(sizeOf("jpeg", big.body, tmp.path()), "400x225");
  auto bad = fetch("img", "p=broken.heic&w=100");
  EXPECT_EQ(bad.status, 415);
  EXPECT_EQ(error(bad), "转不出预览图");

  // pdf: the first page and the page count.
  auto pdf = fetch("pdf", "p=doc.pdf&w=300");
  EXPECT_EQ(pdf.status, 200) << pdf.body;
  EXPECT_EQ(pdf.headers.get("Content-Type"), "image/jpeg");
  // The page is 200x300 and w is 300, so w limits the longer side. Taken as the width it would
  // give 300x450.
  EXPECT_EQ(sizeOf("jpeg", pdf.body, tmp.path()), "200x300");
  std::string meta = metaOf(pdf);
  EXPECT_NE(meta.find(R"("pages":3)"), std::string::npos) << meta;
  // No file of this name exists, yet the answer is 400 and not 404: the name is judged before the
  // file is looked for.
  auto notPdf = fetch("pdf", "p=nothing.txt");
  EXPECT_EQ(notPdf.status, 400);
  EXPECT_EQ(error(notPdf), "不是 PDF");
}

// A drawing of the given inner SVG text, 300x60.
std::string drawing(const std::string& inner) {
  // The xi prefix is declared on the root element so that the include elements written by includes
  // are well-formed wherever they stand.
  return R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xi="http://www.w3.org/2001/XInclude" )"
         R"(width="300" height="60">)" +
         inner + "</svg>";
}
// Text drawn from the file at href, or "none" when it is not read.
std::string includes(const std::string& href) {
  // The included text would be drawn in the place and size of the fallback. Two drawings made here
  // therefore give the same picture when both includes fail.
  return drawing(R"(<text x="4" y="45" font-size="40"><xi:include href=")" + href +
                 R"(" parse="text"><xi:fallback>none</xi:fallback></xi:include></text>)");
}
// An image that is not loaded leaves its area empty, so the result can be compared with a drawing
// whose file does not exist.
std::string pictures(const std::string& href) {
  return drawing(R"(<image href=")" + href + R"(" width="300" height="60"/>)");
}

// A preview shows nothing that read refuses: a drawing is drawn without the files it
// references, fenced ones first of all, whether by a relative or an absolute name.
TEST_F(FilesUp, DrawingsAreDrawnWithoutTheFilesTheyReference) {
  if (!pictureToolsHere()) GTEST_SKIP() << "ImageMagick, poppler-utils or librsvg2-bin missing";
  base::testing::lay(proj, {{".ssh/id_rsa", "key"}, {".env", "key"}, {".git/config", "key"}});
  // The picture lies in a fenced folder and is plain red, so if it were loaded the drawing would
  // differ from an empty one.
  ASSERT_TRUE(base::run({"/usr/bin/convert", "-size", "30x30", "xc:red", "png:" + proj + "/.ssh/red.png"}, 10s));
  ASSERT_TRUE(eventually([&] { return atoms().find("@mac/files/root text proj") != std::string::npos; })) << atoms();
  EXPECT_EQ(fetch("read", "p=id_rsa").status, 403);
  int n = 0;
  // Returns the PNG bytes for comparison. It uses EXPECT because ASSERT needs a function returning
  // void.
  auto draw = [&](const std::string& svg) {
    // The counter gives each drawing a new name, so no answer can come from an earlier drawing
    // under the same name.
    std::string name = "x" + std::to_string(++n) + ".svg";
    writeFile(proj + "/" + name, svg);
    auto r = fetch("img", "p=" + name + "&w=300");
    EXPECT_EQ(r.status, 200) << svg << "\n" << r.body;
    EXPECT_EQ(r.headers.get("Content-Type"), "image/png");
    return r.body;
  };
  // What a drawing that reads nothing looks like, and that the key would show.
  std::string unread = draw(includes("nothere"));
  // The control for the loop below: the fenced files hold "key", and that word must be visible in
  // a drawing. If text were not drawn at all, every comparison would succeed without proving
  // anything.
  ASSERT_NE(draw(drawing(R"(<text x="4" y="45" font-size="40">key</text>)")), unread);
  // The same targets are named in different ways: relative, with "./", as a file URL and as an
  // absolute path, both inside the shared folder and outside it.
  for (std::string href :
       std::vector<std::string>{"id_rsa", ".ssh/id_rsa", ".env", ".git/config", "./id_rsa", "file://" + proj + "/id_rsa",
                                proj + "/id_rsa", "file://" + proj + "/.ssh/id_rsa", "/etc/passwd", "file:///etc/passwd"})
    EXPECT_EQ(draw(includes(href)), unread) << href;
  std::string blank = draw(pictures("nothere.png"));
  for (std::string href :
       std::vector<std::string>{".ssh/red.png", "file://" + proj + "/.ssh/red.png", proj + "/.ssh/red.png"})
    EXPECT_EQ(draw(pictures(href)), blank) << href;
}

// The SVG stand-in loads nothing a drawing references, even when handed a path beside it.
TEST(pictureTools, DrawingsReadOnlyThemselves) {
  if (!pictureToolsHere()) GTEST_SKIP() << "ImageMagick, poppler-utils or librsvg2-bin missing";
  TempDir t;
  // The tool is looked for in the directory of the orvik binary, not on the PATH.
  std::string ql = fs::path(ORVIK_BIN).parent_path() / "qlmanage";
  writeFile(t / "id_rsa", "key");
  fs::create_directories(t / "out");
  auto draw = [&](const std::string& name, const std::string& svg) {
    writeFile(t / name, svg);
    auto r = base::run({ql, "-t", "-s", "300", "-o", t / "out", t / name}, 20s);
    EXPECT_TRUE(r && r->status.ok()) << name;
    // The output carries the full input name plus .png, so none.svg gives none.svg.png. Each
    // drawing has its own name and leaves the others' results alone.
    return base::testing::readFile(t / ("out/" + name + ".png"));
  };
  std::string unread = draw("none.svg", includes("nothere"));
  // Two empty results would compare equal, so the reference must be a real picture before anything
  // is measured against it.
  ASSERT_FALSE(unread.empty());
  EXPECT_EQ(draw("near.svg", includes("id_rsa")), unread);
  EXPECT_EQ(draw("far.svg", includes("file://" + t / "id_rsa")), unread);
}

// The stand-ins take only the command lines the source sends: absolute paths, known kinds.
TEST(pictureTools, OnlyTheirOwnCommandLines) {
  if (!pictureToolsHere()) GTEST_SKIP() << "ImageMagick, poppler-utils or librsvg2-bin missing";
  TempDir t;
  std::string dir = fs::path(ORVIK_BIN).parent_path();
  ASSERT_TRUE(base::run({"/usr/bin/convert", "-size", "40x30", "xc:blue", "png:" + t / "a.png"}, base::e2e::kHang));
  writeFile(t / "a.txt", "text");
  writeFile(t / "a.docx", "doc");
  std::string out = t / "o.jpg";
  std::vector<std::string> sips{dir + "/sips", "-s", "format", "jpeg", "-s", "formatOptions", "62"};
  // The first list is taken by value, so the shared beginning in sips stays unchanged from row to
  // row.
  auto with = [](std::vector<std::string> a, std::vector<std::string> more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  // In these rows 2 stands for a command line that is refused and 1 for one that is accepted but
  // has nothing to deliver for the file. What is printed is compared whole, so "(null)" comes
  // without a line break.
  struct {
    std::vector<std::string> argv;
    int code;
    std::string printed;
  } cases[] = {
      {with(sips, {"-Z", "20", t / "a.png", "--out", out}), 0, ""},
      {with(sips, {"-Z", "20", "-a.png", "--out", out}), 2, ""},          // not absolute
      {with(sips, {"-Z", "2x", t / "a.png", "--out", out}), 2, ""},       // not a number
      {with(sips, {t / "a.png", "--out", out, "-Z"}), 2, ""},             // out of place
      {with(sips, {t / "a.txt", "--out", out}), 1, ""},                   // no reader
      {with(sips, {"-Z", "20", t / "a.png", "--out", "rel.jpg"}), 2, ""},  // output not absolute
      {{dir + "/qlmanage", "-t", "-s", "20", "-o", t.path(), "a.docx"}, 2, ""},
      {{dir + "/qlmanage", "-t", "-s", "20", "-o", t.path(), t / "a.docx"}, 1, ""},
      {{dir + "/mdls", "-raw", "-name", "kMDItemNumberOfPages", t / "a.png"}, 1, "(null)"},
      {{dir + "/mdls", "-raw", "-name", "kMDItemNumberOfPages", "--", t / "a.png"}, 2, ""},
  };
  for (const auto& c : cases) {
    // The output of an earlier row is removed first, so the check after the run speaks of this row
    // alone: the file is there exactly when the code is 0.
    fs::remove(out);
    auto r = base::run(c.argv, base::e2e::kHang);
    ASSERT_TRUE(r) << c.argv[0];
    std::string line;
    for (const auto& a : c.argv) line += a + " ";
    EXPECT_EQ(r->status.code, c.code) << line;
    EXPECT_EQ(r->out, c.printed) << line;
    EXPECT_EQ(fs::exists(out), c.code == 0) << line;
  }
  // qlmanage names its output after the input, so the loop's check of o.jpg would miss a picture
  // left by the a.docx rows.
  EXPECT_FALSE(fs::exists(t / "a.docx.png"));
}

TEST_F(FilesUp, WritesUndoAndThePause) {
  ASSERT_TRUE(eventually([&] { return atoms().find("@mac/files/root text proj") != std::string::npos; })) << atoms();
  auto made = post("new", R"({"p":"sub","name":"n.md","text":"n\n","ok":true})");
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(base::e2e::jsonField(made.body, "outcome"), "confirmed");
  EXPECT_EQ(base::testing::readFile(proj + "/sub/n.md"), "n\n");
  // The h of a full read goes back as base in a save, which tells the process what content the
  // edit started from.
  auto rd = json::parse(fetch("read", "p=a.txt&full=1").body);
  ASSERT_TRUE(rd && rd->is_object());
  std::string h(rd->as_object().at("h").as_string());
  auto saved = post("save", R"({"p":"a.txt","text":"gamma\n","ok":true,"base":")" + h + R"("})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(base::testing::readFile(proj + "/a.txt"), "gamma\n");
  // The base is still the one from before the first save, so it no longer fits the file and the
  // save is refused with 409. The check of the content after the pause shows "gamma" still there.
  auto again = post("save", R"({"p":"a.txt","text":"delta\n","ok":true,"base":")" + h + R"("})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(error(again), "Mac 上的这个文件在你打开之后又被改过了，没有存。重新打开再改");
  // The same kind of request without "ok":true is refused with 400.
  EXPECT_EQ(post("new", R"({"name":"x.txt","text":"x"})").status, 400);

  // The pause holds back new and save, not undo.
  writeFile(pauseFile(), "");
  // The file exists but is empty, so its presence is enough to pause. The process sees it without
  // a restart.
  auto pn = post("new", R"({"name":"p.txt","text":"p","ok":true})");
  EXPECT_EQ(pn.status, 423) << pn.body;
  EXPECT_FALSE(fs::exists(proj + "/p.txt"));
  // The base is the h returned by the successful save, so it fits the current content. The 423
  // therefore comes from the pause and not from a stale base.
  auto ps = post("save", R"({"p":"a.txt","text":"paused\n","ok":true,"base":")" +
                             base::e2e::jsonField(saved.body, "h") + R"("})");
  EXPECT_EQ(ps.status, 423) << ps.body;
  EXPECT_EQ(base::testing::readFile(proj + "/a.txt"), "gamma\n");
  // Each write answered with its own undo value. Undoing the save brings the old text back, and
  // undoing the new file below deletes it.
  auto un = post("undo", R"({"undo":")" + base::e2e::jsonField(saved.body, "undo") + R"(","ok":true})");
  EXPECT_EQ(un.status, 200) << un.body;
  EXPECT_EQ(base::testing::readFile(proj + "/a.txt"), "alpha\nbeta\n");
  auto un2 = post("undo", R"({"undo":")" + base::e2e::jsonField(made.body, "undo") + R"(","ok":true})");
  EXPECT_EQ(un2.status, 200) << un2.body;
  EXPECT_FALSE(fs::exists(proj + "/sub/n.md"));
  // An undo value works once; the second use is answered with 410.
  auto un3 = post("undo", R"({"undo":")" + base::e2e::jsonField(made.body, "undo") + R"(","ok":true})");
  EXPECT_EQ(un3.status, 410);
  EXPECT_EQ(error(un3), "这次修改已经撤销过了，或者已经超过 24 小时");
}

TEST_F(FilesUp, ASaveCanBeUndoneAfterARestart) {
  ASSERT_TRUE(eventually([&] { return atoms().find("@mac/files/root text proj") != std::string::npos; })) << atoms();
  ::chmod((proj + "/a.txt").c_str(), 0640);
  auto saved = post("save", R"({"p":"a.txt","text":"gamma\n","ok":true,"base":")" +
                                base::e2e::jsonField(fetch("read", "p=a.txt&full=1").body, "h") + R"("})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  struct stat st {};
  ASSERT_EQ(::stat((proj + "/a.txt").c_str(), &st), 0);
  // The mode set before the save is still there afterwards, so a save must carry it over even if
  // it writes a new file. The mask drops the file type bits, which st_mode also holds.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The first process is stopped before the second starts because both use the same home and data
  // folders.
  up.stop();
  tests::UpProcess again;
  ASSERT_TRUE(again.start("files:" + proj, tmp / "home", tmp / "data"));
  ASSERT_TRUE(eventually([&] { return again.atoms().find("@mac/files/root text proj") != std::string::npos; }));
  // The post helper talks to the first process, which is stopped, so the request is written out
  // here. The undo value comes from that first process, and the second can honour it only from
  // what was left on disk.
  auto un = again.call("POST", "/api/fetch/mac/files/undo",
                       R"({"undo":")" + base::e2e::jsonField(saved.body, "undo") + R"(","ok":true})");
  EXPECT_EQ(un.status, 200) << un.body;
  EXPECT_EQ(base::e2e::jsonField(un.body, "outcome"), "confirmed") << un.body;
  EXPECT_EQ(base::testing::readFile(proj + "/a.txt"), "alpha\nbeta\n");
}

}  // namespace
