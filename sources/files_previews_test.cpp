#include "sources/files_previews.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "base/json.h"
#include "base/testing.h"
#include "sources/files.h"

namespace sources {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;
using base::testing::writeFile;
using namespace std::chrono_literals;

std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// Headers of plain images of width w and height h, padded to pad bytes.
std::string pngOf(uint32_t w, uint32_t h, size_t pad = 0) {
  std::string b = std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(w) + be32(h) + std::string(5, '\0');
  if (b.size() < pad) b.resize(pad, '\0');
  return b;
}
std::string gifOf(uint16_t w, uint16_t h) {
  return std::string("GIF89a") + static_cast<char>(w & 0xFF) + static_cast<char>(w >> 8) + static_cast<char>(h & 0xFF) +
         static_cast<char>(h >> 8) + std::string(4, '\0');
}
// A JPEG with an APP1 segment of app bytes before its baseline frame header.
std::string jpegOf(uint16_t w, uint16_t h, size_t app = 40, size_t pad = 0) {
  auto u16 = [](size_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; };
  std::string b = "\xFF\xD8";
  b += "\xFF\xE1" + u16(app + 2) + std::string(app, 'e');
  b += std::string("\xFF\xFF\xC0", 3) + u16(17) + "\x08" + u16(h) + u16(w) + std::string(12, '\1');
  b += "\xFF\xDA";
  if (b.size() < pad) b.resize(pad, '\0');
  return b;
}

TEST(previewHelpers, KindsAndSides) {
  struct {
    std::string name, kind;
  } kinds[] = {{"a.JPG", "image"}, {"b.heic", "image"}, {"c.rw2", "image"}, {"d.Pdf", "pdf"},  {"e.svg", "ql"},
               {"f.docx", "ql"},   {"g.epub", "ql"},    {"h.txt", ""},      {"pdf", ""},       {".png", "image"},
               {"i.png.", ""}};
  for (const auto& k : kinds) EXPECT_EQ(previewKind(k.name), k.kind) << k.name;

  TempDir t;
  struct {
    std::string name, bytes;
    int64_t px;
  } sides[] = {
      {"a.png", pngOf(640, 480), 640},
      {"tall.PNG", pngOf(30, 4000), 4000},
      {"a.gif", gifOf(120, 300), 300},
      {"a.jpg", jpegOf(1024, 768), 1024},
      {"big-exif.jpeg", jpegOf(300, 200, 60000), 300},
      {"cut.jpg", jpegOf(300, 200).substr(0, 50), 0},
      {"png-named.jpg", pngOf(640, 480), 0},
      {"a.webp", pngOf(640, 480), 0},
      {"bad.png", "not a png at all, long enough to read", 0},
  };
  for (const auto& s : sides) {
    writeFile(t / s.name, s.bytes);
    int fd = ::open((t / s.name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pixelsOf(fd, s.name), s.px) << s.name;
    ::close(fd);
  }
}

TEST(previewHelpers, OwnBytesRules) {
  constexpr int64_t KiB = 1024, MiB = 1024 * 1024;
  struct {
    std::string ext;
    int64_t w, size, px;
    bool own;
  } cases[] = {
      {"png", 0, 20 * MiB, 0, true},  // any side asked: up to 20 MiB
      {"png", 0, 20 * MiB + 1, 0, false},
      {"jpg", 400, 300 * KiB, 0, true},  // small: whatever the side
      {"jpg", 400, 300 * KiB + 1, 0, false},
      {"webp", 1000, 1536 * KiB, 1150, true},  // fits the side within 15 %
      {"webp", 1000, 1536 * KiB, 1151, false},
      {"gif", 1000, 1536 * KiB + 1, 900, false},
      {"png", 1200, 5 * MiB, 4000, false},
      {"jpeg", 7, 400 * KiB, 8, true},  // 7 * 115 / 100 is 8
      {"jpeg", 7, 400 * KiB, 9, false},
      {"heic", 0, 1 * KiB, 0, false},  // not a kind the browser shows
      {"tiff", 4000, 1 * KiB, 10, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sendsOwnBytes(c.ext, c.w, c.size, c.px), c.own) << c.ext << " w=" << c.w << " size=" << c.size
                                                                << " px=" << c.px;
}

TEST(previewHelpers, CacheDropsTheLeastRecentlyUsed) {
  constexpr size_t MiB = 1024 * 1024;
  byteLRU c(kPictureCacheBytes);
  std::string pic(MiB, 'p');
  for (int i = 0; i < 32; ++i) c.put("k" + std::to_string(i), pic, "image/jpeg");
  EXPECT_EQ(c.size(), kPictureCacheBytes);
  EXPECT_TRUE(c.get("k0"));  // used again just before the 33rd
  c.put("k32", pic, "image/jpeg");
  c.put("k33", pic, "image/jpeg");
  EXPECT_TRUE(c.get("k0"));
  EXPECT_FALSE(c.get("k1"));
  EXPECT_FALSE(c.get("k2"));
  EXPECT_TRUE(c.get("k3"));
  EXPECT_TRUE(c.get("k33"));
  EXPECT_EQ(c.size(), kPictureCacheBytes);
  // Replacing an entry counts its bytes once; above a quarter of the limit nothing is kept.
  c.put("k33", std::string(MiB / 2, 'q'), "image/png");
  EXPECT_EQ(c.size(), kPictureCacheBytes - MiB / 2);
  EXPECT_EQ(c.get("k33")->second, "image/png");
  c.put("huge", std::string(kPictureCacheBytes / 4 + 1, 'h'), "image/jpeg");
  EXPECT_FALSE(c.get("huge"));
  EXPECT_EQ(c.size(), kPictureCacheBytes - MiB / 2);
  c.put("quarter", std::string(kPictureCacheBytes / 4, 'h'), "image/jpeg");
  EXPECT_TRUE(c.get("quarter"));
  EXPECT_LE(c.size(), kPictureCacheBytes);
}

// The picture tools as a fake: records every command line and what lay beside its input, makes
// the output sips and qlmanage are asked for (its text names the input and the side), and counts
// conversions running at once. When gated, a conversion waits for a permit.
struct fakeTools {
  std::mutex mu;
  std::condition_variable cv;  // on every change below
  std::vector<std::vector<std::string>> calls;
  std::map<std::string, std::vector<std::string>> beside;  // input base name -> its folder's entries
  std::map<std::string, std::string> inputs;               // input base name -> its bytes
  std::atomic<int> now{0}, peak{0};
  std::vector<std::string> finished;  // input base names, in finishing order
  bool gated = false;
  int permits = 0;
  std::chrono::milliseconds delay{0};
  std::map<std::string, std::chrono::milliseconds> slow;  // by input base name
  std::set<std::string> failing;                          // by input base name
  std::string pagesOut = "3\n";

  programRun run(const std::vector<std::string>& argv) {
    std::string in = argv[0] == "sips" ? argv[argv.size() - 3] : argv.back();
    std::string name = fs::path(in).filename();
    std::vector<std::string> there;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::path(in).parent_path(), ec)) there.push_back(e.path().filename());
    std::string bytes = base::testing::readFile(in);
    std::unique_lock lk(mu);
    calls.push_back(argv);
    if (argv[0] == "mdls") return {true, pagesOut, false};
    beside[name] = there;
    inputs[name] = bytes;
    int n = ++now;
    for (int p = peak; n > p && !peak.compare_exchange_weak(p, n);) {
    }
    cv.notify_all();
    cv.wait(lk, [&] { return !gated || permits > 0; });
    if (gated) --permits;
    lk.unlock();
    std::this_thread::sleep_for(slow.contains(name) ? slow[name] : delay);
    programRun r{true, "", false};
    if (failing.contains(name)) {
      r.failed = true;
    } else if (argv[0] == "sips") {
      auto z = std::find(argv.begin(), argv.end(), "-Z");
      writeFile(argv.back(), "jpeg of " + name + (z == argv.end() ? "" : " at " + *(z + 1)));
    } else {
      writeFile(argv[5] + "/" + name + ".png", "png of " + name);
    }
    lk.lock();
    --now;
    finished.push_back(name);
    cv.notify_all();
    return r;
  }
  std::vector<std::vector<std::string>> of(std::string_view tool) {
    std::lock_guard lk(mu);
    std::vector<std::vector<std::string>> out;
    for (const auto& c : calls)
      if (c[0] == tool) out.push_back(c);
    return out;
  }
  // Waits for pred (called under mu, and again every few milliseconds for the source's own
  // state); false only when it does not hold within a ceiling that catches a hang.
  bool await(const std::function<bool()>& pred) {
    std::unique_lock lk(mu);
    for (auto end = std::chrono::steady_clock::now() + 120s; !pred();)
      if (cv.wait_for(lk, 5ms) == std::cv_status::timeout && std::chrono::steady_clock::now() > end) return pred();
    return true;
  }
  void change(const std::function<void()>& f) {
    std::lock_guard lk(mu);
    f();
    cv.notify_all();
  }
};

struct previews : ::testing::Test {
  TempDir home;
  std::string root = home / "proj";
  fakeTools tools;
  std::unique_ptr<FilesDriver> d;

  previews() { fs::create_directories(root); }
  ~previews() override {
    if (d) {
      std::string tmp = d->tmpDir();
      d.reset();
      std::error_code ec;
      fs::remove_all(tmp, ec);
    }
  }
  FilesDriver& src() {
    if (!d) {
      filesOptions o;
      o.home = home.path();
      o.changes = []() -> base::Result<std::vector<std::string>> { return std::vector<std::string>{}; };
      o.tools = [this](const std::vector<std::string>& argv, std::chrono::milliseconds, size_t) {
        return tools.run(argv);
      };
      d = std::make_unique<FilesDriver>(root, "/nonexistent/probe", std::move(o));
    }
    return *d;
  }
  std::string put(const std::string& rel, std::string_view bytes = "x") {
    fs::create_directories(fs::path(root + "/" + rel).parent_path());
    writeFile(root + "/" + rel, bytes);
    return root + "/" + rel;
  }
  wire::FetchOut got(const std::string& op, wire::FetchQuery q) {
    auto r = src().Fetch(op, q, "");
    EXPECT_TRUE(r) << op << ": " << (r ? "" : r.error().Msg);
    return r && *r ? **r : wire::FetchOut{};
  }
  std::pair<int, std::string> refused(const std::string& op, wire::FetchQuery q) {
    auto r = src().Fetch(op, q, "");
    EXPECT_FALSE(r) << op;
    return r ? std::pair<int, std::string>{0, ""} : std::pair{r.error().Code, r.error().Msg};
  }
  // The frames of a thumbs answer as "index type bytes" (or "index -"), in stream order.
  std::vector<std::string> frames(const std::vector<std::string>& paths, std::string w = "") {
    wire::FetchQuery q{{"p", paths}};
    if (!w.empty()) q["w"] = {w};
    wire::FetchOut out = got("thumbs", q);
    EXPECT_EQ(out.Type, "application/octet-stream");
    if (!out.Stream) return {};
    std::string body;
    auto r = out.Stream([&](std::string_view b) -> base::Result<void> {
      body += b;
      return {};
    });
    EXPECT_TRUE(r);
    std::vector<std::string> fs;
    std::string_view rest = body;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      if (nl == std::string_view::npos) {
        ADD_FAILURE() << "frame without a header line: " << rest;
        break;
      }
      std::string head(rest.substr(0, nl));
      rest.remove_prefix(nl + 1);
      int i = 0;
      size_t n = 0;
      char type[64];
      if (std::sscanf(head.c_str(), "%d %63s %zu", &i, type, &n) != 3 || n > rest.size()) {
        ADD_FAILURE() << "bad frame header: " << head;
        break;
      }
      fs.push_back(std::to_string(i) + " " + type + (n ? " " + std::string(rest.substr(0, n)) : ""));
      rest.remove_prefix(n);
    }
    return fs;
  }
  size_t leftInTmp() {
    std::error_code ec;
    size_t n = 0;
    for (auto it = fs::recursive_directory_iterator(src().tmpDir(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      ++n;
    return n;
  }
};

TEST_F(previews, ImgSendsSmallPlainImagesAndConvertsTheRest) {
  std::string small = pngOf(800, 600, 200 * 1024);
  put("small.png", small);
  put("big.png", pngOf(4000, 3000, 5 * 1024 * 1024));
  put("photo.HEIC", "heic");
  put("fits.jpg", jpegOf(1100, 800, 40, 400 * 1024));

  wire::FetchOut own = got("img", {{"p", {"small.png"}}, {"w", {"400"}}});
  EXPECT_EQ(own.Type, "image/png");
  EXPECT_EQ(own.Body, small);
  EXPECT_EQ(own.Meta->at("orig"), true);
  EXPECT_EQ(own.Meta->at("size"), 204800);
  wire::FetchOut fit = got("img", {{"p", {"fits.jpg"}}, {"w", {"1000"}}});
  EXPECT_EQ(fit.Type, "image/jpeg");
  EXPECT_TRUE(fit.Meta->contains("orig"));
  EXPECT_TRUE(tools.calls.empty());

  wire::FetchOut big = got("img", {{"p", {"big.png"}}, {"w", {"1200"}}});
  EXPECT_EQ(big.Type, "image/jpeg");
  EXPECT_EQ(big.Body, "jpeg of big.png at 1200");
  EXPECT_FALSE(big.Meta->contains("orig"));
  EXPECT_EQ(big.Meta->at("size"), 5 * 1024 * 1024);
  wire::FetchOut heic = got("img", {{"p", {"photo.HEIC"}}});
  EXPECT_EQ(heic.Body, "jpeg of photo.HEIC at 2560");
  auto sips = tools.of("sips");
  ASSERT_EQ(sips.size(), 2u);
  // The whole command line: quality 80, the resolved path, the output in the private folder.
  std::string tmp = src().tmpDir();
  EXPECT_TRUE(fs::path(tmp).filename().string().starts_with("orvik-files-")) << tmp;
  ASSERT_EQ(sips[1].size(), 12u);
  EXPECT_EQ(std::vector<std::string>(sips[1].begin(), sips[1].begin() + 9),
            (std::vector<std::string>{"sips", "-s", "format", "jpeg", "-s", "formatOptions", "80", "-Z", "2560"}));
  // The tool reads a private copy of the file, alone in a new folder inside the private one.
  fs::path in = sips[1][9];
  EXPECT_EQ(in.filename(), "photo.HEIC");
  EXPECT_EQ(in.parent_path().parent_path(), tmp);
  EXPECT_TRUE(in.parent_path().filename().string().starts_with("in-")) << in;
  EXPECT_EQ(tools.beside["photo.HEIC"], std::vector<std::string>{"photo.HEIC"});
  EXPECT_EQ(tools.inputs["photo.HEIC"], "heic");
  EXPECT_EQ(sips[1][10], "--out");
  EXPECT_TRUE(sips[1][11].starts_with(tmp + "/") && sips[1][11].ends_with(".jpg")) << sips[1][11];
  EXPECT_EQ(leftInTmp(), 0u);  // outputs removed

  // Asked again: from the cache, no conversion.
  EXPECT_EQ(got("img", {{"p", {"photo.HEIC"}}}).Body, "jpeg of photo.HEIC at 2560");
  EXPECT_EQ(tools.of("sips").size(), 2u);
}

TEST_F(previews, ImgRefusals) {
  put("server.key", pngOf(10, 10));
  put("notes.txt", "text");
  put("sub/a.png", pngOf(10, 10));
  put("broken.heic", "x");
  put("doc.mov", "x");
  tools.failing = {"broken.heic", "doc.mov"};
  // Longer than a converter is given a copy of (sparse, so nothing is written).
  for (std::string huge : {"huge.tiff", "huge.mp4"}) {
    put(huge);
    fs::resize_file(root + "/" + huge, kPreviewCopyMaxBytes + 1);
  }
  fs::create_symlink(home / "outside.png", root + "/out.png");
  writeFile(home / "outside.png", pngOf(10, 10));
  struct {
    std::string op, p;
    int code;
    std::string msg;
  } cases[] = {
      {"img", "server.key", 403, "看名字像密钥或凭据，不读内容"},
      {"img", "sub", 404, "没有这个文件"},
      {"img", "gone.png", 404, "没有这个文件或文件夹（可能刚被移走或删掉了）"},
      {"img", "out.png", 403, "它指到这个目录外面去了（符号链接），不打开"},
      {"img", "notes.txt", 415, "这种文件没有预览图"},
      {"img", "broken.heic", 415, "转不出预览图"},
      {"img", "doc.mov", 415, "系统出不了这个文件的预览"},
      {"img", "huge.tiff", 415, "转不出预览图"},
      {"img", "huge.mp4", 415, "系统出不了这个文件的预览"},
      {"pdf", "a.txt", 400, "不是 PDF"},
      {"thumbs", "", 400, "一次要 1–48 张"},
  };
  for (const auto& c : cases) {
    wire::FetchQuery q;
    if (!c.p.empty()) q["p"] = {c.p};
    EXPECT_EQ(refused(c.op, q), (std::pair{c.code, c.msg})) << c.op << " " << c.p;
  }
  // Neither the secret names nor the kinds without a picture reach a tool.
  for (const auto& call : tools.calls) {
    EXPECT_EQ(call.back().find("server.key"), std::string::npos);
    EXPECT_EQ(call.back().find("notes.txt"), std::string::npos);
    EXPECT_EQ(call.back().find("huge"), std::string::npos);
  }
  EXPECT_EQ(tools.of("sips").size(), 1u);
  EXPECT_EQ(tools.of("qlmanage").size(), 1u);
  EXPECT_EQ(leftInTmp(), 0u);
}

TEST_F(previews, QuickLookCommandLineAndOutput) {
  put("Report.docx", "doc");
  wire::FetchOut out = got("img", {{"p", {"Report.docx"}}, {"w", {"600"}}});
  EXPECT_EQ(out.Type, "image/png");
  EXPECT_EQ(out.Body, "png of Report.docx");
  auto ql = tools.of("qlmanage");
  ASSERT_EQ(ql.size(), 1u);
  ASSERT_EQ(ql[0].size(), 7u);
  EXPECT_EQ(ql[0][3], "600");
  EXPECT_TRUE(fs::path(ql[0][5]).filename().string().starts_with("ql-")) << ql[0][5];
  EXPECT_EQ(fs::path(ql[0][5]).parent_path(), src().tmpDir());
  // A private copy, as for sips.
  EXPECT_EQ(fs::path(ql[0][6]).filename(), "Report.docx");
  EXPECT_TRUE(fs::path(ql[0][6]).parent_path().filename().string().starts_with("in-")) << ql[0][6];
  EXPECT_EQ(tools.beside["Report.docx"], std::vector<std::string>{"Report.docx"});
  EXPECT_EQ(tools.inputs["Report.docx"], "doc");
  EXPECT_EQ(leftInTmp(), 0u);  // the ql- and in- folders removed with their files
}

TEST_F(previews, ThumbsFramesInFinishingOrder) {
  put("slow.png", pngOf(4000, 3000));
  put("sub/fast.heic", "x");
  put("bad.tiff", "x");
  tools.slow["slow.png"] = 300ms;
  tools.failing = {"bad.tiff"};
  auto f = frames({"slow.png", "sub", "sub/fast.heic", "bad.tiff", "none.txt"});
  ASSERT_EQ(f.size(), 5u);
  EXPECT_EQ(f.back(), "0 image/jpeg jpeg of slow.png at 180");
  std::set<std::string> first(f.begin(), f.end() - 1);
  EXPECT_EQ(first, (std::set<std::string>{"1 -", "2 image/jpeg jpeg of fast.heic at 180", "3 -", "4 -"}));

  // The side is clamped to 48..800; a small known image is not rescaled.
  put("tiny.jpg", jpegOf(300, 200));
  EXPECT_EQ(frames({"sub/fast.heic"}, "20"), std::vector<std::string>{"0 image/jpeg jpeg of fast.heic at 48"});
  EXPECT_EQ(frames({"sub/fast.heic"}, "9000"), std::vector<std::string>{"0 image/jpeg jpeg of fast.heic at 800"});
  EXPECT_EQ(frames({"tiny.jpg"}, "800"), std::vector<std::string>{"0 image/jpeg jpeg of tiny.jpg"});
  EXPECT_EQ(frames({"tiny.jpg"}, "200"), std::vector<std::string>{"0 image/jpeg jpeg of tiny.jpg at 200"});

  std::vector<std::string> many(49, "slow.png");
  EXPECT_EQ(refused("thumbs", {{"p", many}}), (std::pair{400, std::string("一次要 1–48 张")}));
  many.pop_back();
  EXPECT_EQ(frames(many).size(), 48u);
  EXPECT_EQ(leftInTmp(), 0u);
}

TEST_F(previews, AtMostThreeConversionsAtOnce) {
  std::vector<std::string> paths;
  for (int i = 0; i < 10; ++i) paths.push_back(std::to_string(i) + ".heic");
  for (const auto& p : paths) put(p);
  paths.push_back("0.heic");  // the same file twice in one batch
  tools.gated = true;
  std::vector<std::string> f;
  std::thread reader([&] { f = frames(paths); });
  // Three convert; the others wait for a thread.
  ASSERT_TRUE(tools.await([&] { return tools.now == kConverterSlots && src().thumbsWaiting() == 8; }));
  tools.change([&] { tools.gated = false; });
  reader.join();
  EXPECT_EQ(f.size(), 11u);
  EXPECT_EQ(tools.peak, kConverterSlots);
  // The second 0.heic converts again only when it ran beside the first.
  size_t made = tools.of("sips").size();
  EXPECT_TRUE(made == 10 || made == 11) << made;
  // All cached now: no slot, no tool.
  EXPECT_EQ(frames(paths).size(), 11u);
  EXPECT_EQ(tools.of("sips").size(), made);
  // A changed file is a new key.
  put("3.heic", "changed");
  EXPECT_EQ(frames(paths).size(), 11u);
  EXPECT_EQ(tools.of("sips").size(), made + 1);
}

// A gone reader is found at its first failed write: the stream ends with that error and the
// batch's conversions still waiting are let go; closing the source gives up the rest.
TEST_F(previews, AFailedWriteDropsTheBatch) {
  std::vector<std::string> paths;
  for (int i = 0; i < 12; ++i) paths.push_back(put(std::to_string(i) + ".heic").substr(root.size() + 1));
  put("cached.heic");
  ASSERT_EQ(frames({"cached.heic"}).size(), 1u);
  paths.push_back("cached.heic");
  tools.gated = true;
  wire::FetchOut out = got("thumbs", {{"p", paths}});
  int writes = 0;
  // The cached picture is written first, once the threads have taken their conversions; it fails.
  auto r = out.Stream([&](std::string_view) -> base::Result<void> {
    ++writes;
    EXPECT_TRUE(tools.await([&] { return tools.now == kThumbWorkers; }));
    return base::fail("gone");
  });
  EXPECT_FALSE(r);
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(src().thumbsWaiting(), 0u);
  // The conversions taken before the drop end; nothing more starts.
  tools.change([&] { tools.gated = false; });
  ASSERT_TRUE(tools.await([&] { return tools.finished.size() == 1u + kThumbWorkers; }));
  EXPECT_EQ(tools.of("sips").size(), 1u + kThumbWorkers);

  // A write failing after a conversion drops the batch too.
  for (auto& p : paths) {
    p = "b" + p;
    put(p);
  }
  tools.gated = true;
  out = got("thumbs", {{"p", paths}});
  writes = 0;
  std::thread reader([&] {
    r = out.Stream([&](std::string_view) -> base::Result<void> {
      ++writes;
      return base::fail("gone");
    });
  });
  ASSERT_TRUE(tools.await(
      [&] { return tools.now == kThumbWorkers && src().thumbsWaiting() == paths.size() - kThumbWorkers; }));
  tools.change([&] { tools.permits = 1; });
  reader.join();
  EXPECT_FALSE(r);
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(src().thumbsWaiting(), 0u);
  tools.change([&] { tools.gated = false; });
  std::string tmp = src().tmpDir();
  d.reset();  // waits for the conversions running
  // The one written, the two beside it, and one a freed thread may have taken before the drop.
  EXPECT_LE(tools.of("sips").size(), 1u + kThumbWorkers + kThumbWorkers + 1);
  EXPECT_FALSE(fs::exists(tmp));  // the private folder goes with the source
}

// Twenty batches of 48 pictures, their conversions held: they wait on the source's few threads,
// not one thread each. Every reader has gone (its first write fails), and each gone batch costs
// at most the conversions a thread had taken before its reader learnt it.
TEST_F(previews, AThumbnailStormIsBoundedAndDroppedWithItsReaders) {
  constexpr int kBursts = 20;
  constexpr size_t kEach = kThumbsMax;
  std::vector<std::vector<std::string>> batches(kBursts);
  for (int b = 0; b < kBursts; ++b)
    for (size_t i = 0; i < kEach; ++i) {
      batches[b].push_back(std::to_string(b) + "-" + std::to_string(i) + ".heic");
      put(batches[b].back());
    }
  auto threadsNow = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  src();
  size_t before = threadsNow();
  tools.gated = true;
  std::vector<int> writes(kBursts, 0);
  std::set<int> gone;  // readers whose stream has ended, under tools.mu
  std::vector<std::thread> readers;
  for (int b = 0; b < kBursts; ++b)
    readers.emplace_back([&, b] {
      wire::FetchOut out = got("thumbs", {{"p", batches[b]}});
      auto r = out.Stream([&](std::string_view) -> base::Result<void> {
        ++writes[b];
        return base::fail("gone");
      });
      EXPECT_FALSE(r);
      tools.change([&] { gone.insert(b); });
    });
  ASSERT_TRUE(tools.await(
      [&] { return tools.now == kThumbWorkers && src().thumbsWaiting() == kBursts * kEach - kThumbWorkers; }));
  EXPECT_LE(threadsNow(), before + kBursts + kThumbWorkers);

  // One conversion at a time; after each, its reader (when it still had one) has ended before the
  // next is let through.
  auto burstOf = [](const std::string& name) { return std::stoi(name.substr(0, name.find('-'))); };
  for (size_t permits = 1;; ++permits) {
    bool all = false;
    tools.change([&] { all = gone.size() == kBursts; });
    if (all) break;
    tools.change([&] { ++tools.permits; });
    ASSERT_TRUE(tools.await([&] { return tools.finished.size() == permits; }));
    int b = burstOf(tools.finished.back());
    ASSERT_TRUE(tools.await([&] { return gone.contains(b); })) << b;
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(src().thumbsWaiting(), 0u);
  for (int b = 0; b < kBursts; ++b) EXPECT_EQ(writes[b], 1) << b;
  tools.change([&] { tools.gated = false; });
  ASSERT_TRUE(tools.await([&] { return tools.now == 0; }));
  size_t made = tools.of("sips").size();
  EXPECT_LE(made, static_cast<size_t>(kBursts) * (kThumbWorkers + 1)) << made;
  EXPECT_LE(threadsNow(), before + kThumbWorkers);
}

TEST_F(previews, PdfPageAndCountOncePerVersion) {
  std::string pdf = put("docs/a.PDF", "%PDF-1.4");
  wire::FetchOut out = got("pdf", {{"p", {"docs/a.PDF"}}});
  EXPECT_EQ(out.Type, "image/jpeg");
  EXPECT_EQ(out.Body, "jpeg of a.PDF at 1400");
  EXPECT_EQ(out.Meta->at("pages"), 3);
  EXPECT_EQ(out.Meta->at("size"), 8);
  auto sips = tools.of("sips");
  ASSERT_EQ(sips.size(), 1u);
  EXPECT_EQ(sips[0][6], "40");
  EXPECT_EQ(tools.of("mdls"), (std::vector<std::vector<std::string>>{
                                  {"mdls", "-raw", "-name", "kMDItemNumberOfPages", pdf}}));
  EXPECT_EQ(got("pdf", {{"p", {"docs/a.PDF"}}, {"w", {"10"}}}).Body, "jpeg of a.PDF at 200");
  EXPECT_EQ(tools.of("mdls").size(), 1u);

  // A count the tool cannot tell: no pages meta, and not asked again for this version.
  std::string other = put("b.pdf", "%PDF");
  tools.pagesOut = "(null)\n";
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(got("pdf", {{"p", {"b.pdf"}}}).Meta->contains("pages"));
  EXPECT_EQ(tools.of("mdls").size(), 2u);
  // A new version is asked again.
  tools.pagesOut = " 12 \n";
  struct timespec ts[2] = {{0, UTIME_OMIT}, {1000, 0}};
  ::utimensat(AT_FDCWD, other.c_str(), ts, 0);
  EXPECT_EQ(got("pdf", {{"p", {"b.pdf"}}}).Meta->at("pages"), 12);
  EXPECT_EQ(tools.of("mdls").size(), 3u);
}

}  // namespace
}  // namespace sources
