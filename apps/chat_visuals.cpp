/*
 * Finds pictures, pages and documents that belong to a conversation, lists them as JSON and serves
 * one by its id. They come from three sources: paths named in transcript texts, files in a
 * conversation's brain folder, and the ring of pasted images. rememberTranscript has to supply the
 * texts before transcript files can be listed, and listing puts each such file in a store that
 * later fetches by id depend on. Brain files are listed afresh on each fetch instead. The stores,
 * callbacks and active contexts are process-wide, each behind its own mutex.
 */
#include "apps/chat_visuals.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include <re2/re2.h>

#include "apps/gravity_hosts.h"
#include "apps/preview_server.h"
#include "apps/visual_ring.h"
#include "base/digest.h"
#include "base/files.h"
#include "base/http.h"
#include "base/process.h"
#include "base/json.h"
#include "base/utf8.h"
#include "capture/ax_driver.h"

namespace apps {

using capture::AXDriver;
using capture::Atom;

namespace {

constexpr size_t kSummaryFileMax = 32768;
constexpr size_t kImageHeaderBytes = 256 << 10;
// Up to this size a picture is sent unscaled whatever its width; up to the larger limit below,
// only when it is already near the width asked for.
constexpr size_t kSmallImageBytes = 225280;
constexpr size_t kNearWidthImageBytes = 921600;

std::unexpected<wire::fetchErr> refuse(int code, std::string_view msg) {
  return std::unexpected(wire::fetchErr{code, std::string(msg)});
}

// Changes ASCII letters only and leaves the bytes of other characters alone, independent of the
// locale.
std::string visLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view visTrim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Takes what follows the last dot: "plot.v2.PNG" gives "png". A name without a dot, or one ending
// in a dot, gives an empty string.
std::string extOf(std::string_view name) {
  std::string base = base::files::baseName(name);
  size_t dot = base.rfind('.');
  if (dot == std::string::npos) return {};
  return visLower(std::string_view(base).substr(dot + 1));
}

// Resolves links and dot segments. The path must exist, so a missing file ends here with nullopt.
std::optional<std::string> realPathOf(const std::string& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

std::string firstQuery(const wire::FetchQuery& q, const std::string& key) {
  auto it = q.find(key);
  return it == q.end() || it->second.empty() ? std::string() : it->second.front();
}

// An unset or empty variable turns the restriction off. When it names this driver's bundle, both
// fetches answer 403 and no signature is made.
bool pictureOnly(const AXDriver& d) {
  std::string only = d.getenv("KELVANE_ONLY_BUNDLE");
  return !only.empty() && only == d.Bundle;
}

// The driver's environment goes before that of the process. The result may be empty, and then "~/"
// paths cannot be expanded.
std::string homeOf(const AXDriver& d) {
  std::string h = d.getenv("HOME");
  if (h.empty()) {
    const char* e = std::getenv("HOME");
    if (e) h = e;
  }
  return h;
}

// Whole seconds and the nanosecond part are converted separately: 1 s and 500000000 ns give 1000 +
// 500 = 1500.
int64_t mtimeMs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// Process-wide stores.
struct TxStore {
  std::shared_mutex mu;
  // The transparent comparator lets txVisual look up a string_view without building a string.
  std::map<std::string, VisualItem, std::less<>> items;
  // Holds each stored id once, oldest first. It must change together with items under mu, or
  // eviction would miss entries.
  std::deque<std::string> order;
};
TxStore& txStore() {
  // Allocated once and not destroyed, so code that runs during process exit can still reach it.
  static TxStore* s = new TxStore;
  return *s;
}

struct TranscriptMap {
  std::mutex mu;
  // Keyed by the driver's address. The vectors are shared and const, so a reader keeps its
  // snapshot while a newer one takes its place.
  std::map<const AXDriver*, std::shared_ptr<const std::vector<std::string>>> texts;
};
TranscriptMap& transcripts() {
  static TranscriptMap* m = new TranscriptMap;
  return *m;
}

struct CtxMap {
  std::shared_mutex mu;
  std::map<const AXDriver*, VisualCtx> ctx;
};
CtxMap& ctxMap() {
  static CtxMap* m = new CtxMap;
  return *m;
}

// Needs four bytes from i on; the caller checks the size. The casts to unsigned char stop a byte
// such as 0x89 from being sign-extended over the others.
uint32_t be32(std::string_view s, size_t i) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(s[i])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(s[i + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(s[i + 2])) << 8) |
         static_cast<uint32_t>(static_cast<unsigned char>(s[i + 3]));
}
int be16(std::string_view s, size_t i) {
  return (static_cast<unsigned char>(s[i]) << 8) | static_cast<unsigned char>(s[i + 1]);
}
int le16(std::string_view s, size_t i) {
  return static_cast<unsigned char>(s[i]) | (static_cast<unsigned char>(s[i + 1]) << 8);
}

// Opens a path for reading without following a link at its end; a regular file only.
int openNoFollow(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting when the path names a FIFO without a writer. The caller
  // owns the descriptor.
  return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
}

// Leaves the descriptor open for the caller to close. The limit is tested while reading, so a file
// that grows after its size was checked still fails; exactly limit bytes are accepted.
base::Result<std::string> readOpen(int fd, size_t limit) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail("read failed");
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit) return base::fail("file too large");
  }
  return out;
}

}  // namespace

base::json::Object VisualItem::json() const {
  // Zero dimensions, a zero port and empty optional texts are left out, so their absence means
  // unknown. The real path and the relative path are not written.
  base::json::Object o;
  o["id"] = ID;
  o["kind"] = Kind;
  o["source"] = Source;
  o["name"] = Name;
  if (!Summary.empty()) o["summary"] = Summary;
  o["mime"] = MIME;
  o["bytes"] = Bytes;
  if (Width) o["width"] = Width;
  if (Height) o["height"] = Height;
  o["modifiedAt"] = ModifiedAt;
  if (!ConvID.empty()) o["convId"] = ConvID;
  if (PreviewPort) o["previewPort"] = PreviewPort;
  if (!PreviewPath.empty()) o["previewPath"] = PreviewPath;
  return o;
}

// Doubles as the list of accepted file types: nullopt keeps a file out of both listings. SVG and
// Mermaid count as "html", so they get a preview address and are not scaled like pictures.
std::optional<VisualKind> visualExtKindMIME(std::string_view name) {
  std::string ext = extOf(name);
  if (ext == "png") return VisualKind{"image", "image/png"};
  if (ext == "jpg" || ext == "jpeg") return VisualKind{"image", "image/jpeg"};
  if (ext == "gif") return VisualKind{"image", "image/gif"};
  if (ext == "webp") return VisualKind{"image", "image/webp"};
  if (ext == "html" || ext == "htm" || ext == "svg" || ext == "mmd" || ext == "mermaid")
    return VisualKind{"html", "text/html; charset=utf-8"};
  if (ext == "md") return VisualKind{"markdown", "text/plain; charset=utf-8"};
  return std::nullopt;
}

bool isMermaidExt(std::string_view name) {
  std::string ext = extOf(name);
  return ext == "mmd" || ext == "mermaid";
}

bool isSVGExt(std::string_view name) { return extOf(name) == "svg"; }

size_t visualSizeLimit(std::string_view kind) { return kind == "image" ? kVisualImageMaxBytes : kVisualOtherMaxBytes; }

// Both id forms made here fit: "tx-" with 16 hex digits has 19 characters, "v" with 20 has 21.
bool validVisualID(std::string_view id) {
  if (id.size() < 8 || id.size() > 48) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; });
}

// Checks the form only, not whether the conversation exists. It admits no slash or dot, which
// matters because gravityBrainDir joins the id into a path.
bool validConvID(std::string_view id) {
  static const RE2 re("^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$");
  return RE2::FullMatch(id, re);
}

// Derived from the real path alone, so listing the same file again yields the same id and replaces
// its stored entry.
std::string txVisualID(std::string_view realPath) {
  std::string data = "tx";
  data += '\0';
  data += realPath;
  return "tx-" + base::hexEncode(base::sha256(data).substr(0, 8));
}

// Compares text and does not resolve links, so callers pass real paths. The separator test tells
// "/tmp/a" from "/tmpfile": both begin with "/tmp", but only the first has '/' next.
bool pathWithinDir(std::string_view dir, std::string_view path) {
  std::string d = base::cleanRootedPath(dir), p = base::cleanRootedPath(path);
  if (p == d) return true;
  if (d == "/") return true;
  return p.size() > d.size() && p.compare(0, d.size(), d) == 0 && p[d.size()] == '/';
}

// Prefixes are matched without regard to case and without a word boundary, so "Secrets.md" is
// refused and "secretary.png" as well.
bool secretVisualName(std::string_view base, std::string_view realPath) {
  std::string b = visLower(base);
  static constexpr std::string_view kPrefixes[] = {"id_rsa", "id_dsa", "id_ecdsa", "id_ed25519", ".env",
                                                   "credentials", "secret", "private_key", "private-key"};
  for (auto p : kPrefixes)
    if (b.starts_with(p)) return true;
  std::string r = visLower(realPath);
  static constexpr std::string_view kFolders[] = {"/.ssh/", "/.gnupg/", "/.aws/", "/keychains/"};
  for (auto f : kFolders)
    if (r.find(f) != std::string::npos) return true;
  return false;
}

// The checks run on the resolved path, so a link under /tmp is judged by where it leads. The file
// must lie under the home folder or /tmp, below no hidden folder but the two named, and have no
// secret-looking name.
std::optional<std::string> allowedTranscriptVisualPath(std::string_view text, std::string_view home) {
  std::string p(visTrim(text));
  if (p.empty()) return std::nullopt;
  if (p.starts_with("~/")) {
    if (home.empty()) return std::nullopt;
    p = base::files::join(home, p.substr(2));
  }
  auto real = realPathOf(p);
  if (!real) return std::nullopt;
  bool inside = false;
  // The folder is resolved too, since a resolved path is compared with it. On macOS /tmp leads to
  // /private/tmp, and the unresolved name would match nothing.
  if (!home.empty())
    if (auto h = realPathOf(std::string(home))) inside = pathWithinDir(*h, *real);
  if (!inside)
    if (auto t = realPathOf("/tmp")) inside = pathWithinDir(*t, *real);
  if (!inside) return std::nullopt;
  size_t i = 0;
  // Looks at one path segment per round. The leading slash yields an empty segment, which passes;
  // "/Users/x/.config/a.png" is refused at ".config".
  while (i < real->size()) {
    size_t j = real->find('/', i);
    if (j == std::string::npos) j = real->size();
    std::string_view seg = std::string_view(*real).substr(i, j - i);
    if (seg.starts_with('.') && seg != ".gemini" && seg != ".user_uploaded") return std::nullopt;
    i = j + 1;
  }
  if (secretVisualName(base::files::baseName(*real), *real)) return std::nullopt;
  return real;
}

std::vector<std::string> visualPathsIn(std::string_view text) {
  static const RE2 re(
      R"((?i)(?:file://)?((?:/Users/|/tmp/|/private/tmp/|~/)[^\s"'`<>()\[\]{}]+?\.(?:html|htm|mmd|mermaid|svg|md|png|jpg|jpeg|webp|gif)))");
  std::vector<std::string> out;
  re2::StringPiece in(text.data(), text.size());
  std::string m;
  while (out.size() < kVisualPathsPerText && RE2::FindAndConsume(&in, re, &m)) out.push_back(m);
  return out;
}

// Returns zeros for an unknown format and for a header that is still incomplete, so the caller can
// retry with more bytes. WebP data matches no branch and gives zeros.
std::pair<int, int> imageDimensions(std::string_view h) {
  // A PNG starts with an 8-byte signature, then a 4-byte length and "IHDR"; width and height
  // follow at 16 and 20, which is why 24 bytes are needed.
  if (h.size() >= 24 && h.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8) && h.substr(12, 4) == "IHDR")
    return {static_cast<int>(be32(h, 16)), static_cast<int>(be32(h, 20))};
  if (h.size() >= 10 && (h.substr(0, 6) == "GIF87a" || h.substr(0, 6) == "GIF89a")) return {le16(h, 6), le16(h, 8)};
  if (h.size() >= 4 && static_cast<unsigned char>(h[0]) == 0xFF && static_cast<unsigned char>(h[1]) == 0xD8) {
    size_t i = 2;
    while (i + 4 <= h.size()) {
      if (static_cast<unsigned char>(h[i]) != 0xFF) return {0, 0};
      unsigned char marker = static_cast<unsigned char>(h[i + 1]);
      // Extra 0xFF bytes may pad the space before a marker, so advance by one and look again.
      if (marker == 0xFF) {
        ++i;
        continue;
      }
      // These markers stand alone; reading a length after them would misplace the rest of the
      // scan.
      if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
        i += 2;
        continue;
      }
      int len = be16(h, i + 2);
      if (len < 2) return {0, 0};
      // Frame headers lie in C0 to CF, except C4, C8 and CC, which mean other things in that
      // range.
      bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
      if (sof) {
        if (i + 9 > h.size()) return {0, 0};
        // Height comes before width in a frame header, so the offsets are swapped to return width
        // first.
        return {be16(h, i + 7), be16(h, i + 5)};
      }
      // The length counts its own two bytes but not the marker: a segment at 2 with length 16 is
      // followed by one at 2 + 2 + 16 = 20.
      i += 2 + static_cast<size_t>(len);
    }
  }
  return {0, 0};
}

std::pair<int, int> readImageDimensions(const std::string& path) {
  int fd = openNoFollow(path);
  if (fd < 0) return {0, 0};
  // Piece by piece: a PNG or GIF header is in the first piece, a JPEG frame header may follow
  // large metadata segments.
  std::string head;
  std::pair<int, int> dims{0, 0};
  char buf[16384];
  // At most 256 KiB are read, in up to 16 pieces of 16384 bytes. The collected head is parsed from
  // the start after each piece, until one dimension is known.
  while (head.size() < kImageHeaderBytes) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, kImageHeaderBytes - head.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
    dims = imageDimensions(head);
    if (dims.first > 0 || dims.second > 0) break;
  }
  ::close(fd);
  return dims;
}

// The summary sits in a companion file next to the visual. A failure at any step gives an empty
// string, and the visual is listed without one.
std::string readVisualSummary(const std::string& path) {
  std::string meta = path + ".metadata.json";
  int fd = openNoFollow(meta);
  if (fd < 0) return {};
  struct stat st{};
  std::string text;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    auto r = readOpen(fd, kSummaryFileMax);
    ok = r.has_value();
    if (ok) text = std::move(*r);
  }
  ::close(fd);
  if (!ok) return {};
  auto v = base::json::parse(text);
  if (!v || !v->is_object()) return {};
  auto s = base::json::getString(v->as_object(), "summary");
  if (!s) return {};
  std::string sum(visTrim(*s));
  // Both limits must be passed. 200 ASCII characters stay whole, 300 are cut to 120 and an
  // ellipsis, and 100 Chinese characters stay whole although they take 300 bytes.
  if (sum.size() > 220 && base::utf8::count(sum) > 120) sum = base::utf8::cut(sum, 120) + "…";
  return sum;
}

base::Result<std::string> readVisualFile(const VisualItem& v) {
  if (v.realPath.empty()) return base::fail("no path");
  int fd = openNoFollow(v.realPath);
  if (fd < 0) return base::fail("open failed");
  struct stat st{};
  // Starts as a failure, so each refused check falls through to the one close at the end.
  base::Result<std::string> out = base::fail("not a regular file");
  size_t limit = visualSizeLimit(v.Kind);
  // Tests the opened descriptor, not the path, and refuses empty files. The size may still grow,
  // so readOpen applies the same limit again.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 1 && static_cast<size_t>(st.st_size) <= limit) {
    // The path may have been replaced since it was listed: the file opened must be the one
    // that the real path names now, and that real path must not have moved.
    struct stat now{};
    auto real = realPathOf(v.realPath);
    if (real && *real == v.realPath && ::lstat(v.realPath.c_str(), &now) == 0 && now.st_dev == st.st_dev &&
        now.st_ino == st.st_ino)
      out = readOpen(fd, limit);
    else
      out = base::fail("file changed");
  }
  ::close(fd);
  return out;
}

void storeTxVisual(const VisualItem& v) {
  TxStore& s = txStore();
  std::unique_lock lock(s.mu);
  auto it = s.items.find(v.ID);
  if (it != s.items.end()) {
    // An update keeps the id's old place in order, so eviction goes by when an id was first
    // stored, not by its latest use.
    it->second = v;
    return;
  }
  s.items.emplace(v.ID, v);
  s.order.push_back(v.ID);
  while (s.order.size() > kTxVisualStoreMax) {
    s.items.erase(s.order.front());
    s.order.pop_front();
  }
}

std::optional<VisualItem> txVisual(std::string_view id) {
  TxStore& s = txStore();
  std::shared_lock lock(s.mu);
  auto it = s.items.find(id);
  if (it == s.items.end()) return std::nullopt;
  // Returns a copy, as the entry may be replaced or evicted once the lock is gone.
  return it->second;
}

void clearTxVisuals() {
  TxStore& s = txStore();
  std::unique_lock lock(s.mu);
  s.items.clear();
  s.order.clear();
}

// Keeps the texts of the message lists in reverse, last item first, and replaces whatever this
// driver had before, even by an empty list.
void rememberTranscript(const AXDriver& d, const std::vector<Atom>& atoms) {
  auto texts = std::make_shared<std::vector<std::string>>();
  for (const Atom& a : atoms) {
    if (a.Name != "messages" || a.Kind != "list") continue;
    for (auto it = a.Items.rbegin(); it != a.Items.rend(); ++it) texts->push_back(it->Text);
  }
  TranscriptMap& m = transcripts();
  std::lock_guard lock(m.mu);
  m.texts[&d] = std::move(texts);
}

std::shared_ptr<const std::vector<std::string>> transcriptTexts(const AXDriver& d) {
  TranscriptMap& m = transcripts();
  std::lock_guard lock(m.mu);
  auto it = m.texts.find(&d);
  // Null means nothing was remembered for this driver, as opposed to an empty transcript.
  return it == m.texts.end() ? nullptr : it->second;
}

// Goes through the texts newest first, so when the cap is reached it is the files named longest
// ago that are missing.
std::vector<VisualItem> listTranscriptVisuals(const AXDriver& d) {
  std::vector<VisualItem> out;
  auto texts = transcriptTexts(d);
  if (!texts) return out;
  std::string home = homeOf(d);
  std::unordered_set<std::string> seen;
  for (const std::string& text : *texts) {
    for (const std::string& named : visualPathsIn(text)) {
      auto real = allowedTranscriptVisualPath(named, home);
      // Keyed by the real path, so two spellings of one file count once. The path is noted before
      // the file tests, which spares a rejected file from being tested again.
      if (!real || !seen.insert(*real).second) continue;
      std::string name = base::files::baseName(*real);
      auto kind = visualExtKindMIME(name);
      struct stat st{};
      if (!kind || ::stat(real->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1 ||
          static_cast<size_t>(st.st_size) > visualSizeLimit(kind->kind))
        continue;
      VisualItem v;
      v.ID = txVisualID(*real);
      v.Kind = kind->kind;
      v.Source = "assistant";
      // Stands in for a conversation id; fetchVisualsIndex puts it into the preview path.
      v.ConvID = "tx";
      v.Name = name;
      v.relPath = name;
      v.MIME = kind->mime;
      v.Bytes = st.st_size;
      v.ModifiedAt = mtimeMs(st);
      v.realPath = *real;
      if (v.Kind == "image") {
        auto [w, h] = readImageDimensions(*real);
        v.Width = w;
        v.Height = h;
      } else if (isMermaidExt(name)) {
        v.Summary = kMermaidSummary;
      } else {
        v.Summary = readVisualSummary(*real);
      }
      // Without this a later fetch of the id would answer 404, since "tx-" ids are looked up only
      // in the store. It copies, so it must come before the move below.
      storeTxVisual(v);
      out.push_back(std::move(v));
      if (out.size() >= kTxVisualsPerIndex) return out;
    }
  }
  return out;
}

namespace {
struct RootHolder {
  std::shared_mutex mu;
  GravityRootFn fn;
};
RootHolder& rootHolder() {
  static RootHolder* h = new RootHolder;
  return *h;
}

// Skips names with a leading dot, which also removes "." and "..". The sort is needed because
// readdir gives no fixed order; an unreadable folder counts as empty.
std::vector<std::string> folderFiles(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.empty() || name[0] == '.') continue;
    out.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}
}  // namespace

void setGravityStoreRoot(GravityRootFn fn) {
  RootHolder& h = rootHolder();
  std::unique_lock lock(h.mu);
  h.fn = std::move(fn);
}

std::string gravityStoreRoot(std::string_view bundle) {
  RootHolder& h = rootHolder();
  std::shared_lock lock(h.mu);
  // The callback runs under the shared lock, so it must not call setGravityStoreRoot, which would
  // wait for that same lock.
  return h.fn ? h.fn(bundle) : std::string();
}

std::optional<std::string> gravityBrainDir(std::string_view bundle, std::string_view convID) {
  // The id is checked before it is joined into the path below, so it cannot add path segments of
  // its own.
  if (bundle != kGravityBundle || !validConvID(convID)) return std::nullopt;
  std::string root = gravityStoreRoot(bundle);
  if (root.empty()) return std::nullopt;
  auto real = realPathOf(base::files::join(base::files::join(root, "antigravity/brain"), convID));
  struct stat st{};
  if (!real || ::stat(real->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return real;
}

// Built from the conversation and the relative path, so it does not depend on where the store
// lies. The leading "v" keeps it apart from the "tx-" and "ring-" ids that fetchVisualItem sorts
// out first.
std::string brainVisualID(std::string_view convID, std::string_view relPath) {
  std::string data(convID);
  data += '\0';
  data += relPath;
  return "v" + base::hexEncode(base::sha256(data).substr(0, 10));
}

std::vector<VisualItem> listGravityBrainVisuals(std::string_view bundle, std::string_view convID) {
  std::vector<VisualItem> out;
  auto dir = gravityBrainDir(bundle, convID);
  if (!dir) return out;
  struct Offer {
    std::string rel, source;
  };
  std::vector<Offer> offers;
  for (auto& n : folderFiles(*dir)) offers.push_back({n, "assistant"});
  // Needs its own listing, as folderFiles leaves out dotted names. Only pictures from here are
  // offered.
  for (auto& n : folderFiles(base::files::join(*dir, ".user_uploaded"))) offers.push_back({".user_uploaded/" + n, "user"});
  for (const Offer& o : offers) {
    std::string name = base::files::baseName(o.rel);
    if (name.starts_with('.') || visLower(name).ends_with(".metadata.json")) continue;
    auto kind = visualExtKindMIME(name);
    if (!kind || (o.source == "user" && kind->kind != "image")) continue;
    auto real = realPathOf(base::files::join(*dir, o.rel));
    // A link inside the folder that leads outside it is dropped, because the resolved path is
    // compared.
    if (!real || !pathWithinDir(*dir, *real) || secretVisualName(o.rel, *real)) continue;
    struct stat st{};
    if (::stat(real->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1 ||
        static_cast<size_t>(st.st_size) > visualSizeLimit(kind->kind))
      continue;
    VisualItem v;
    v.ID = brainVisualID(convID, o.rel);
    v.Kind = kind->kind;
    v.Source = o.source;
    v.Name = name;
    v.MIME = kind->mime;
    v.Bytes = st.st_size;
    v.ModifiedAt = mtimeMs(st);
    v.ConvID = std::string(convID);
    v.relPath = o.rel;
    v.realPath = *real;
    if (v.Kind == "image") {
      auto [w, h] = readImageDimensions(*real);
      v.Width = w;
      v.Height = h;
    } else {
      v.Summary = readVisualSummary(*real);
    }
    out.push_back(std::move(v));
  }
  // Sorting comes before the resize, so the oldest entries are the ones cut off. Names break ties
  // and keep the order repeatable.
  std::sort(out.begin(), out.end(), [](const VisualItem& a, const VisualItem& b) {
    if (a.ModifiedAt != b.ModifiedAt) return a.ModifiedAt > b.ModifiedAt;
    return a.Name < b.Name;
  });
  if (out.size() > kVisualsIndexMax) out.resize(kVisualsIndexMax);
  return out;
}

namespace {
struct CatalogHolder {
  std::shared_mutex mu;
  GravityCatalogFn fn;
};
CatalogHolder& catalogHolder() {
  static CatalogHolder* h = new CatalogHolder;
  return *h;
}
}  // namespace

void setGravityCatalog(GravityCatalogFn fn) {
  CatalogHolder& h = catalogHolder();
  std::unique_lock lock(h.mu);
  h.fn = std::move(fn);
}

std::optional<std::vector<GravityCatalogConv>> gravityCatalog(std::string_view bundle) {
  CatalogHolder& h = catalogHolder();
  std::shared_lock lock(h.mu);
  if (!h.fn) return std::nullopt;
  // Runs under the shared lock, so the callback must not install another catalog from inside.
  return h.fn(bundle);
}

// Scores the catalog's titles: 4 for an equal one, 2 for a partial one, and 3 more for the same
// project. A partial title in the right project makes 5 and so beats an equal title elsewhere with
// 4. On equal scores the later LastModified wins; no match gives an empty string.
std::string resolveGravityConvIDByTitle(std::string_view bundle, std::string_view project, std::string_view title) {
  std::string want = visLower(visTrim(title));
  if (bundle != kGravityBundle || want.empty()) return {};
  auto catalog = gravityCatalog(bundle);
  if (!catalog) return {};
  std::string proj = visLower(visTrim(project));
  const GravityCatalogConv* best = nullptr;
  int bestScore = 0;
  for (const GravityCatalogConv& c : *catalog) {
    if (!validConvID(c.ID)) continue;
    std::string have = visLower(visTrim(c.Title));
    int score = 0;
    if (have == want)
      score = 4;
    else if (want.size() > 7 && (have.find(want) != std::string::npos || want.find(have) != std::string::npos))
      score = 2;
    else
      continue;
    if (!proj.empty() && proj == visLower(visTrim(c.ProjectName))) score += 3;
    if (!best || score > bestScore || (score == bestScore && c.LastModified > best->LastModified)) {
      best = &c;
      bestScore = score;
    }
  }
  return best ? best->ID : std::string();
}

void setActiveGravityVisualCtx(const AXDriver& d, VisualCtx ctx) {
  ctx.convID = std::string(visTrim(ctx.convID));
  // An id of the wrong form is replaced by a lookup of the title, which may leave it empty. This
  // is done before the map is locked, so the catalog callback does not run under that lock.
  if (!validConvID(ctx.convID)) ctx.convID = resolveGravityConvIDByTitle(d.Bundle, ctx.project, ctx.title);
  ctx.project = std::string(visTrim(ctx.project));
  ctx.title = std::string(visTrim(ctx.title));
  ctx.paneKey = std::string(visTrim(ctx.paneKey));
  CtxMap& m = ctxMap();
  std::unique_lock lock(m.mu);
  m.ctx[&d] = std::move(ctx);
}

VisualCtx activeVisualCtx(const AXDriver& d) {
  CtxMap& m = ctxMap();
  std::shared_lock lock(m.mu);
  auto it = m.ctx.find(&d);
  return it == m.ctx.end() ? VisualCtx{} : it->second;
}

// Builds a text that changes when the folders or the ring change, for example
// "ag:1a2b3c4d:1500:0|r:2:1700": the start of the id, both folder times, then the ring's count and
// the time of its front entry. Empty means there is nothing to report.
std::string visualSignature(const AXDriver& d, std::string_view context) {
  if (pictureOnly(d)) return {};
  VisualCtx ctx = activeVisualCtx(d);
  std::string sig;
  if (d.Bundle == kGravityBundle && !ctx.convID.empty()) {
    if (auto dir = gravityBrainDir(d.Bundle, ctx.convID)) {
      struct stat st{}, up{};
      int64_t uploaded = 0;
      if (::stat(base::files::join(*dir, ".user_uploaded").c_str(), &up) == 0) uploaded = mtimeMs(up);
      if (::stat(dir->c_str(), &st) == 0)
        sig = "ag:" + ctx.convID.substr(0, 8) + ":" + std::to_string(mtimeMs(st)) + ":" + std::to_string(uploaded);
    }
  }
  auto ring = visualRing().list(d.app, context);
  if (!ring.empty()) {
    if (!sig.empty()) sig += "|";
    sig += "r:" + std::to_string(ring.size()) + ":" + std::to_string(ring.front().modifiedAt);
  }
  return sig;
}

std::vector<Atom> attachVisualSig(const AXDriver& d, std::vector<Atom> atoms, std::string_view context) {
  std::string sig = visualSignature(d, context);
  if (sig.empty()) return atoms;
  std::string conv = activeVisualCtx(d).convID;
  for (Atom& a : atoms) {
    if (a.Name != "messagesMeta") continue;
    a.Attrs["visualSig"] = sig;
    if (!conv.empty()) a.Attrs["convId"] = conv;
    // Only the first messagesMeta atom is marked.
    break;
  }
  return atoms;
}

namespace {
// sips on the Mac, in a private temporary folder removed in every case; elsewhere it refuses.
class PlatformScaler : public VisualScaler {
 public:
  base::Result<std::string> resize(std::string_view data, int target) override {
#ifdef __APPLE__
    std::string tmpl = base::files::join(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp", "kelvane-vis-XXXXXX");
    // mkdtemp writes the final name into tmpl, so the two paths below can be built only after it
    // has succeeded.
    if (!::mkdtemp(tmpl.data())) return base::fail("no temporary folder");
    std::string in = base::files::join(tmpl, "in.img"), out = base::files::join(tmpl, "out.jpg");
    // Starts as a failure so that each outcome reaches the cleanup. There the files go before the
    // folder, because rmdir removes only an empty one.
    base::Result<std::string> result = base::fail("sips failed");
    if (base::files::writeInPlace(in, data, 0600)) {
      // With -Z the target bounds the longer side and the proportions are kept.
      auto ran = base::run({"/usr/bin/sips", "-s", "format", "jpeg", "-s", "formatOptions", "82", "-Z",
                            std::to_string(target), in, "--out", out},
                           std::chrono::seconds(5));
      if (ran && ran->status.ok()) result = base::files::readBounded(out, kVisualImageMaxBytes);
    }
    ::unlink(in.c_str());
    ::unlink(out.c_str());
    ::rmdir(tmpl.c_str());
    return result;
#else
    (void)data;
    (void)target;
    return base::fail(base::refusedError());
#endif
  }
};
}  // namespace

VisualScaler& systemVisualScaler() {
  static PlatformScaler s;
  return s;
}

namespace {
std::mutex jpegCodecMu;
// Call it only with jpegCodecMu held; the reference gives direct access to the shared codec.
VisualJpegCodec& jpegCodec() {
  static VisualJpegCodec c;
  return c;
}
}  // namespace

void setVisualJpegCodec(VisualJpegCodec codec) {
  std::lock_guard lk(jpegCodecMu);
  jpegCodec() = std::move(codec);
}

base::Result<VisualJpeg> scaleVisualToJpeg(std::string_view data, int largest) {
  VisualJpegCodec c;
  {
    std::lock_guard lk(jpegCodecMu);
    // The codec is copied under the lock and run after its release, so a long encoding does not
    // hold up other threads or block setVisualJpegCodec.
    c = jpegCodec();
  }
  if (!c) return base::fail(base::refusedError());
  return c(data, largest);
}

// Returns an empty string when there is no input, when scaling fails or when the JPEG is too large
// for the ring. The ring receives the scaled JPEG, not the original data.
std::string recordSessionVisualImage(const std::string& app, const std::string& context, const std::string& name,
                                     std::string_view data) {
  if (app.empty() || data.empty()) return {};
  auto jpeg = scaleVisualToJpeg(data, kRingVisualMaxSide);
  if (!jpeg || jpeg->data.empty() || jpeg->data.size() > kRingItemMaxBytes) return {};
  return recordRingVisual(RingAdd{app, context, name, std::move(jpeg->data), jpeg->width, jpeg->height});
}

// A missing, blank, malformed or out-of-range number gives def, so "800px" does too. Values below
// 1 give 0, which asks for the original; "50" is raised to 120 and "5000" lowered to 2400.
int numVisualWidth(std::optional<std::string_view> text, int def) {
  if (!text) return def;
  std::string t(visTrim(*text));
  if (t.empty()) return def;
  char* end = nullptr;
  errno = 0;
  long long n = std::strtoll(t.c_str(), &end, 10);
  if (end != t.c_str() + t.size() || errno == ERANGE) return def;
  if (n < 1) return 0;
  if (n < 120) return 120;
  if (n > 2400) return 2400;
  return static_cast<int>(n);
}

wire::FetchOut serveVisualImageBytes(std::string data, const std::string& mime, int width, int height, int target,
                                     VisualScaler& scaler) {
  wire::FetchOut out;
  base::json::Object meta;
  // Size is replaced when a smaller version is sent, while width and height go on describing the
  // original.
  meta["size"] = static_cast<int64_t>(data.size());
  meta["width"] = width;
  meta["height"] = height;
  int largest = std::max(width, height);
  // For a target of 1000 the bound is 1000 * 115 / 100 = 1150, so a picture 1100 wide is sent as
  // it is if its bytes also fit. Unknown dimensions do not count as near.
  bool near = largest > 0 && static_cast<int64_t>(largest) <= static_cast<int64_t>(target) * 115 / 100 &&
              data.size() <= kNearWidthImageBytes;
  if (target == 0 || data.size() <= kSmallImageBytes || near) {
    meta["orig"] = true;
    out.Type = mime;
    out.Meta = std::move(meta);
    out.Body = std::move(data);
    return out;
  }
  // A result that is not smaller than the original is passed over, and the JPEG codec is tried
  // next.
  if (auto small = scaler.resize(data, target); small && !small->empty() && small->size() < data.size()) {
    meta["size"] = static_cast<int64_t>(small->size());
    out.Type = "image/jpeg";
    out.Meta = std::move(meta);
    out.Body = std::move(*small);
    return out;
  }
  if (auto small = scaleVisualToJpeg(data, target); small && !small->data.empty()) {
    meta["size"] = static_cast<int64_t>(small->data.size());
    out.Type = "image/jpeg";
    out.Meta = std::move(meta);
    out.Body = std::move(small->data);
    return out;
  }
  // Neither scaler delivered, so the original goes out, without the "orig" mark.
  out.Type = mime;
  out.Meta = std::move(meta);
  out.Body = std::move(data);
  return out;
}

VisualItem ringVisual(const ringVisualItem& r) {
  VisualItem v;
  v.ID = r.id;
  v.Kind = "image";
  v.Source = "pasted";
  v.Name = r.name;
  v.MIME = r.mime;
  // The data pointer may be null, and the size is then given as 0.
  v.Bytes = r.data ? static_cast<int64_t>(r.data->size()) : 0;
  v.Width = r.width;
  v.Height = r.height;
  v.ModifiedAt = r.modifiedAt;
  return v;
}

wire::FetchResult fetchVisualsIndex(AXDriver& d, const wire::FetchQuery& query, const std::string& body) {
  if (!body.empty()) return refuse(400, kVisualsBodyText);
  if (pictureOnly(d)) return refuse(403, kVisualPictureOnlyText);
  VisualCtx ctx = activeVisualCtx(d);
  std::string conv = ctx.convID;
  std::string asked(visTrim(firstQuery(query, "conv")));
  if (!asked.empty()) {
    if (!validConvID(asked)) return refuse(400, kVisualConvText);
    // The active conversation is accepted without a lookup. Another id must be in the catalog or,
    // for want of one, have a brain folder. Where neither source is available the wish is ignored
    // and the active conversation stays.
    if (asked == ctx.convID) {
      conv = asked;
    } else if (auto catalog = gravityCatalog(d.Bundle)) {
      bool known = std::any_of(catalog->begin(), catalog->end(), [&](const GravityCatalogConv& c) { return c.ID == asked; });
      if (!known) return refuse(404, kVisualConvMissingText);
      conv = asked;
    } else if (d.Bundle == kGravityBundle && !gravityStoreRoot(d.Bundle).empty()) {
      // Without a catalog the conversations of the store are the folders of its brain.
      if (!gravityBrainDir(d.Bundle, asked)) return refuse(404, kVisualConvMissingText);
      conv = asked;
    }
  }
  std::vector<VisualItem> items;
  if (d.Bundle == kGravityBundle && !conv.empty()) items = listGravityBrainVisuals(d.Bundle, conv);
  std::unordered_set<std::string> paths;
  for (const VisualItem& v : items) paths.insert(v.realPath);
  for (VisualItem& v : listTranscriptVisuals(d)) {
    // A file found both in the brain folder and in the transcript keeps its brain entry, which was
    // put in first.
    if (!paths.insert(v.realPath).second) continue;
    items.push_back(std::move(v));
  }
  bool html = std::any_of(items.begin(), items.end(), [](const VisualItem& v) { return v.Kind == "html"; });
  if (html) {
    // The preview server is needed only for html items. If it cannot start, they are still listed,
    // without port and path.
    if (auto addr = previewServer().ensure()) {
      for (VisualItem& v : items) {
        if (v.Kind != "html") continue;
        v.PreviewPort = addr->port;
        v.PreviewPath = "/v/" + addr->token + "/" + (v.ConvID.empty() ? conv : v.ConvID) + "/" + v.ID;
      }
    }
  }
  std::string ringCtx(visTrim(firstQuery(query, "context")));
  if (ringCtx.empty()) ringCtx = ctx.paneKey;
  auto ring = visualRing().list(d.App(), ringCtx);
  if (!ring.empty()) {
    for (const ringVisualItem& r : ring) items.push_back(ringVisual(r));
    // Ring pictures were appended at the end, so everything is sorted newest first before the cap
    // cuts. Without ring pictures the brain items stay ahead of the transcript ones.
    std::stable_sort(items.begin(), items.end(),
                     [](const VisualItem& a, const VisualItem& b) { return a.ModifiedAt > b.ModifiedAt; });
    if (items.size() > kVisualsIndexMax) items.resize(kVisualsIndexMax);
  }
  base::json::Object o;
  o["app"] = d.App();
  o["convId"] = conv;
  if (items.empty()) {
    // An empty list is written as null, not as an empty array.
    o["items"] = nullptr;
  } else {
    base::json::Array arr;
    for (const VisualItem& v : items) arr.push_back(v.json());
    o["items"] = std::move(arr);
  }
  wire::FetchOut out;
  out.Type = "application/json";
  out.Body = base::json::jsonBytes(o);
  return out;
}

// The id's prefix decides the source: "ring-" for pasted pictures, "tx-" for files stored by an
// earlier listing, and otherwise the brain folder of the conversation asked for or active.
wire::FetchResult fetchVisualItem(AXDriver& d, const wire::FetchQuery& query, const std::string& body,
                                  VisualScaler& scaler) {
  if (!body.empty()) return refuse(400, kVisualBodyText);
  if (pictureOnly(d)) return refuse(403, kVisualPictureOnlyText);
  std::string id(visTrim(firstQuery(query, "id")));
  if (!validVisualID(id)) return refuse(400, kVisualIdText);
  auto w = query.find("w");
  std::optional<std::string_view> wText;
  if (w != query.end() && !w->second.empty()) wText = w->second.front();
  int target = numVisualWidth(wText, kVisualDefaultWidth);
  if (id.starts_with("ring-")) {
    auto r = visualRing().get(d.App(), id);
    if (!r) return refuse(404, kVisualRingMissingText);
    return serveVisualImageBytes(*r->data, r->mime, r->width, r->height, target, scaler);
  }
  if (id.starts_with("tx-")) {
    auto v = txVisual(id);
    if (!v || v->realPath.empty()) return refuse(404, kVisualTxMissingText);
    // The file is read anew and may have gone or changed since it was listed, so a stored entry
    // does not guarantee an answer.
    auto data = readVisualFile(*v);
    if (!data) return refuse(404, kVisualTxUnreadableText);
    if (v->Kind == "image") return serveVisualImageBytes(std::move(*data), v->MIME, v->Width, v->Height, target, scaler);
    wire::FetchOut out;
    out.Type = v->MIME;
    out.Body = std::move(*data);
    return out;
  }
  if (d.Bundle != kGravityBundle) return refuse(404, kVisualBrainMissingText);
  std::string conv(visTrim(firstQuery(query, "conv")));
  if (conv.empty()) conv = activeVisualCtx(d).convID;
  if (!validConvID(conv)) return refuse(400, kVisualConvText);
  // The folder is listed again and the id looked up in the result, so the path comes from the
  // listing and not from the request. A file beyond the index cap is therefore not found.
  for (VisualItem& v : listGravityBrainVisuals(d.Bundle, conv)) {
    if (v.ID != id) continue;
    if (v.Kind == "html") return refuse(400, kVisualInteractiveText);
    auto data = readVisualFile(v);
    if (v.Kind == "image") {
      if (!data) return refuse(403, kVisualUnreadableImageText);
      return serveVisualImageBytes(std::move(*data), v.MIME, v.Width, v.Height, target, scaler);
    }
    if (!data) return refuse(403, kVisualUnreadableDocText);
    wire::FetchOut out;
    out.Type = "text/plain; charset=utf-8";
    base::json::Object meta;
    meta["name"] = v.Name;
    meta["size"] = static_cast<int64_t>(data->size());
    out.Meta = std::move(meta);
    out.Body = std::move(*data);
    return out;
  }
  return refuse(404, kVisualBrainMissingText);
}

}  // namespace apps
