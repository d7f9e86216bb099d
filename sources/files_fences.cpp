/*
 * Decides which paths of one shared folder may be listed or opened. A request enters through open,
 * which cleans it, tests the text as asked for, follows its links with realpath, and then tests
 * the place it ended up at. The openedPath that comes out carries the device and inode of the
 * file, and openChecked compares them with what it really opened, so open has to come first. Name
 * tests use the patterns and tables at the top; place tests use the deny list built with the
 * object. Inside the class a refusal is a message, and an empty string means no objection.
 */
#include "sources/files_fences.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/files.h"
#include "base/utf8.h"

namespace sources {
namespace {

const RE2& junkRe() {
  // Compiled once, on first use. Each name needs a slash or an end of the text on both sides, so
  // dist/a matches and distance.txt does not.
  static const RE2 re(
      R"((?i)(^|/)(\.git|node_modules|__pycache__|\.venv|venv|\.cache|\.next|dist|build|target|\.pytest_cache|\.mypy_cache|\.idea|\.DS_Store)(/|$))");
  return re;
}

const RE2& secretFileRe() {
  // No alternative can cross a slash and the match must reach the end, so the last segment
  // decides: a/.netrc matches, .netrc/a does not.
  static const RE2 re(
      R"((?i)(^|/)(\.env[^/]*|\.netrc|\.npmrc|\.pypirc|\.git-credentials|\.htpasswd|\.pgpass|\.vault-token|[^/]*\.(pem|key|p12|pfx|p8|jks|keystore|keychain|keychain-db|kdbx|ppk|asc|gpg|ovpn|mobileprovision)|id_(rsa|dsa|ecdsa|ed25519)[^/]*|[^/]*(secret|credential|token|password|passwd|apikey|api_key|api-key|private[_-]?key|service[_-]?account)[^/]*)$)");
  return re;
}

const RE2& secretDirRe() {
  static const RE2 re(R"((?i)^(\.?secrets?|\.?credentials?|private[_-]?keys?|\.ssh|\.gnupg)$)");
  return re;
}

// Kept in lower case because blockedSeg compares them with a lowered segment.
constexpr std::string_view kSecretDirNames[] = {".git",    ".aws", ".azure",          ".kube",       ".docker",
                                                ".ssh",    ".gnupg", ".password-store", ".terraform.d"};

// Places below the home folder, not names: .config/gh in some other folder is not refused by this
// table.
constexpr std::string_view kDenyNames[] = {"Library",        ".ssh",       ".gnupg",     ".aws",
                                           ".azure",         ".kube",      ".docker",    ".password-store",
                                           ".Trash",         ".config/gcloud", ".config/gh", ".config/op",
                                           ".terraform.d",   ".local/share/keyrings"};

// Empty pieces are kept: "a//b" gives a, "" and b, and an empty text gives one empty segment. The
// views point into the caller's text, which must outlive them.
std::vector<std::string_view> splitSegs(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t c = s.find('/');
    out.push_back(s.substr(0, c));
    if (c == std::string_view::npos) return out;
    s.remove_prefix(c + 1);
  }
}

// Segments of a lexically clean absolute-or-relative path, a leading "/" dropped.
std::vector<std::string_view> cleanSegs(std::string_view clean) {
  if (clean.starts_with('/')) clean.remove_prefix(1);
  // Without this, "/" would give one empty segment instead of none.
  if (clean.empty()) return {};
  return splitSegs(clean);
}

// Lexical cleaning of a slash path.
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.starts_with('/');
  std::vector<std::string_view> out;
  for (std::string_view seg : splitSegs(p)) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // With nothing left to remove, a rooted path drops the ".." and a relative one keeps it:
      // /../a becomes /a, a/../../b becomes ../b.
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(seg);
      }
      continue;
    }
    out.push_back(seg);
  }
  std::string s = rooted ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) s += '/';
    s += out[i];
  }
  if (s.empty()) return ".";
  return s;
}

bool asciiOnly(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Equal under case folding; two ASCII texts fold as their letters do, without a fold.
bool foldEq(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Both sides must be ASCII for the short way, since under Unicode folding the Kelvin sign equals
  // a plain k.
  if (asciiOnly(a) && asciiOnly(b)) {
    if (a.size() != b.size()) return false;
    auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (size_t i = 0; i < a.size(); ++i)
      if (low(a[i]) != low(b[i])) return false;
    return true;
  }
  return base::utf8::fold(a) == base::utf8::fold(b);
}

std::string lowerOf(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return base::utf8::lower(s);
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view lastSeg(std::string_view s) {
  size_t c = s.rfind('/');
  return c == std::string_view::npos ? s : s.substr(c + 1);
}

// Empty when realpath fails, which includes a missing file; err is written in that case only.
std::string resolved(const std::string& p, int* err = nullptr) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) {
    if (err) *err = errno;
    return {};
  }
  return buf;
}

}  // namespace

bool junkPath(std::string_view rel) { return RE2::PartialMatch(rel, junkRe()); }

bool secretFileName(std::string_view path) { return RE2::PartialMatch(path, secretFileRe()); }

std::string blockedSeg(std::string_view segment) {
  // Trimmed and lowered first, so " .aws " and .GIT are caught like .aws and .git.
  std::string s = lowerOf(base::utf8::trimSpace(segment));
  if (s.empty()) return {};
  if (s == ".git") return std::string(kGitSegText);
  for (auto n : kSecretDirNames)
    if (s == n) return std::string(kSecretDirText);
  if (RE2::FullMatch(s, secretDirRe())) return std::string(kSecretDirText);
  return {};
}

bool withinFold(std::string_view a, std::string_view b) {
  // cleanPath would turn an empty path into ".", so it is settled here as lying nowhere.
  if (a.empty() || b.empty()) return false;
  std::string ca = cleanPath(a), cb = cleanPath(b);
  if (foldEq(ca, cb)) return true;
  // "/" has no segments, so the loop below would accept even a relative path.
  if (cb == "/") return ca.starts_with('/');
  auto sa = cleanSegs(ca), sb = cleanSegs(cb);
  if (sa.size() < sb.size()) return false;
  for (size_t i = 0; i < sb.size(); ++i)
    if (!foldEq(sa[i], sb[i])) return false;
  return true;
}

std::string cleanSlash(std::string_view p) {
  // The added slash makes the path rooted, which stops ".." at the top: ../../etc/passwd ends as
  // etc/passwd.
  std::string c = cleanPath("/" + std::string(p));
  return c.substr(1);
}

std::vector<std::string> denyDirs(const std::string& home) {
  std::vector<std::string> out;
  if (home.empty()) return out;
  for (auto n : kDenyNames) {
    std::string d = base::files::join(home, n);
    out.push_back(d);
    // A deny folder may itself be a link. Resolved paths show its target and not its name, so both
    // are listed.
    std::string r = resolved(d);
    if (!r.empty() && r != d) out.push_back(std::move(r));
  }
  return out;
}

fileFd& fileFd::operator=(fileFd&& o) noexcept {
  // Without this test a self-move would close the descriptor and keep its number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

fileFd::~fileFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<fileFd, checkedOpenErr> openChecked(const openedPath& p, int flags) {
  constexpr int kForbidden = 403;
  // O_NOFOLLOW covers the last segment; links in earlier ones are still followed, hence the
  // identity test below.
  int fd = ::open(p.real.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == ELOOP) return std::unexpected(checkedOpenErr{0, {kForbidden, std::string(kLinkOutText)}});
    return std::unexpected(checkedOpenErr{e, {kForbidden, std::string(kCannotOpenText)}});
  }
  fileFd f(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(checkedOpenErr{errno, {kForbidden, std::string(kCannotOpenText)}});
  // Read from the descriptor and not from the path, so a later rename cannot change what is
  // compared.
  if (st.st_dev != p.dev || st.st_ino != p.ino)
    return std::unexpected(checkedOpenErr{0, {kForbidden, std::string(kLinkOutText)}});
  return f;
}

// deny is built from the member home, which must therefore be declared before it; homeDir has been
// moved from by then.
fileFences::fileFences(std::string root, std::string realRoot, std::string homeDir)
    : Root(std::move(root)), real(std::move(realRoot)), home(std::move(homeDir)), deny(denyDirs(home)) {}

fileFences::fileFences(std::string root, std::string realRoot, std::string homeDir, std::vector<std::string> denyList)
    : Root(std::move(root)), real(std::move(realRoot)), home(std::move(homeDir)), deny(std::move(denyList)) {}

std::pair<std::string, bool> fileFences::relOf(std::string_view path) const {
  for (const std::string* base : {&real, &Root}) {
    if (path == *base) return {"", true};
    // The slash test keeps siblings out: with base /a/proj, /a/proj/b gives b and /a/projx/b does
    // not match.
    if (path.size() > base->size() && path.starts_with(*base) && path[base->size()] == '/')
      return {std::string(path.substr(base->size() + 1)), true};
  }
  return {"", false};
}

bool fileFences::inside(std::string_view path) const {
  return path == real || (path.size() > real.size() && path.starts_with(real) && path[real.size()] == '/');
}

std::pair<std::string, bool> fileFences::relOfFold(std::string_view path) const {
  if (auto r = relOf(path); r.second) return r;
  std::string cp = cleanPath(path);
  auto ps = cleanSegs(cp);
  for (const std::string* base : {&real, &Root}) {
    if (base->empty()) continue;
    std::string cb = cleanPath(*base);
    if (foldEq(cp, cb)) return {"", true};
    auto bs = cleanSegs(cb);
    if (ps.size() < bs.size()) continue;
    bool same = true;
    for (size_t i = 0; i < bs.size() && same; ++i) same = foldEq(ps[i], bs[i]);
    if (!same) continue;
    std::string rest;
    // Rebuilt from the path's own segments, so its letter case stays: /A/PROJ/Src under /a/proj
    // gives Src.
    for (size_t i = bs.size(); i < ps.size(); ++i) {
      if (!rest.empty()) rest += '/';
      rest += ps[i];
    }
    return {rest, true};
  }
  return {"", false};
}

std::string fileFences::denied(std::string_view x) const {
  // A deny folder that holds the shared folder itself does not count: with ~/Library shared, its
  // contents stay open, with ~ shared they do not.
  for (const auto& d : deny)
    if (withinFold(x, d) && !withinFold(real, d)) return tilde(d) + std::string(kDenyText);
  return {};
}

std::string fileFences::blockedInput(std::string_view rel) const {
  if (rel.empty()) return {};
  for (auto seg : splitSegs(rel))
    if (std::string m = blockedSeg(seg); !m.empty()) return m;
  return denied(base::files::join(real, rel));
}

std::string fileFences::blockedHardened(std::string_view path) const {
  auto [rel, in] = relOfFold(path);
  // Segments are tested below the shared folder only; the names of its parents do not count.
  if (in && !rel.empty())
    for (auto seg : splitSegs(rel))
      if (std::string m = blockedSeg(seg); !m.empty()) return m;
  return denied(path);
}

std::string fileFences::tilde(std::string_view d) const {
  if (!home.empty() && (d == home || (d.size() > home.size() && d.starts_with(home) && d[home.size()] == '/')))
    return "~" + std::string(d.substr(home.size()));
  return std::string(d);
}

bool fileFences::secretFileHardened(std::string_view relIn, std::string_view pathIn) const {
  // A link is judged by its target's name too: "link" leading to keys/id_rsa is refused for
  // id_rsa.
  std::string rel = lowerOf(relIn), name = lowerOf(lastSeg(pathIn));
  std::string_view relName = lastSeg(rel);
  if (secretFileName(rel)) return true;
  if (relName != rel && secretFileName(relName)) return true;
  if (name != relName && name != rel && secretFileName(name)) return true;
  if (rel.empty()) return false;
  for (auto seg : splitSegs(rel))
    if (!blockedSeg(seg).empty()) return true;
  return false;
}

bool fileFences::listable(std::string_view rel, std::string_view path) const {
  return !junkPath(rel) && !secretFileHardened(rel, path) && blockedHardened(path).empty();
}

std::expected<std::string, wire::fetchErr> fileFences::cleanRel(std::string_view p) const {
  constexpr int kBad = 400;
  // System calls end a path at a NUL, so the text tested would differ from the one opened. The
  // length is that of the raw request, before cleaning.
  if (p.find('\0') != std::string_view::npos || p.size() > kRelPathMaxBytes)
    return std::unexpected(wire::fetchErr{kBad, std::string(kBadPathText)});
  return cleanSlash(p);
}

std::expected<openedPath, wire::fetchErr> fileFences::open(std::string_view p) const {
  constexpr int kForbidden = 403, kNotFound = 404;
  auto rel = cleanRel(p);
  if (!rel) return std::unexpected(rel.error());
  // Tested before the disk is asked, so a fenced name gets the same answer whether or not it
  // exists.
  if (std::string m = blockedInput(*rel); !m.empty()) return std::unexpected(wire::fetchErr{kForbidden, m});
  int err = 0;
  std::string r = resolved(rel->empty() ? Root : base::files::join(Root, *rel), &err);
  if (r.empty()) {
    // ENOTDIR arises when a file is used as a folder, as in src/a.txt/x, and is told as missing.
    if (err == ENOENT || err == ENOTDIR)
      return std::unexpected(wire::fetchErr{kNotFound, std::string(kGoneText)});
    return std::unexpected(wire::fetchErr{kForbidden, std::string(kCannotOpenText)});
  }
  if (!inside(r)) return std::unexpected(wire::fetchErr{kForbidden, std::string(kLinkOutText)});
  // A link with a plain name may lead to a fenced place inside the folder, which the first test
  // could not see.
  if (std::string m = blockedHardened(r); !m.empty()) return std::unexpected(wire::fetchErr{kForbidden, m});
  struct stat st {};
  if (::lstat(r.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::unexpected(wire::fetchErr{kNotFound, std::string(kGoneText)});
    return std::unexpected(wire::fetchErr{kForbidden, std::string(kCannotOpenText)});
  }
  return openedPath{std::move(*rel), std::move(r), st.st_dev, st.st_ino};
}

}  // namespace sources
