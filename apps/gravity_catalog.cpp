#include "apps/gravity_catalog.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <thread>

#include "base/env.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/process.h"
#include "base/utf8.h"
#include "capture/ax_driver.h"
#include "apps/chat_reader.h"
#include "capture/controls.h"
#include "capture/probe.h"

namespace apps {

namespace utf8 = base::utf8;
using capture::attrValue;
using capture::Item;
using capture::Node;

namespace {

constexpr std::string_view kStorePath = "antigravity/conversation_summaries.db";
constexpr std::string_view kProjectsPath = "config/projects";
constexpr std::string_view kAnnotationsPath = "antigravity/annotations";
constexpr std::string_view kUnsetTimePrefix = "0001-";
constexpr std::string_view kRunningStatus = "CASCADE_RUN_STATUS_RUNNING";
constexpr std::string_view kCLIProjectName = "CLI Project";

// Every run of white space one blank, the ends trimmed.
std::string catCollapse(std::string_view s) {
  std::string out;
  for (std::string_view f : utf8::fields(s)) {
    if (!out.empty()) out += ' ';
    out += f;
  }
  return out;
}

struct CatStat {
  bool present = false, dir = false;
  int64_t mtime = 0, size = 0;
};

CatStat catStat(const std::string& path) {
  struct stat st {};
  CatStat s;
  if (::stat(path.c_str(), &st) != 0) return s;
  s.present = true;
  s.dir = S_ISDIR(st.st_mode);
  s.mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.size = static_cast<int64_t>(st.st_size);
  return s;
}

std::string catTrim(std::string_view s) { return std::string(utf8::trimSpace(s)); }

struct CatProjects {
  std::map<std::string, std::string> names;  // id -> name
  bool cli = false;
  std::string cliName;
};

CatProjects readGravityProjects(const std::string& root) {
  CatProjects out;
  std::string dir = base::files::join(root, kProjectsPath);
  std::vector<std::string> files;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.size() > 5 && name.ends_with(".json")) files.push_back(name);
    }
    ::closedir(d);
  }
  std::sort(files.begin(), files.end());
  for (const std::string& f : files) {
    std::string path = base::files::join(dir, f);
    if (base::files::isDir(path)) continue;
    auto text = base::files::readBounded(path, kGravityProjectFileMaxBytes);
    if (!text) continue;
    auto v = base::json::parse(*text);
    if (!v || !v->is_object()) continue;
    const auto& o = v->get_object();
    auto id = base::json::getString(o, "id");
    auto name = base::json::getString(o, "name");
    if (!id || !name) continue;
    std::string sidecar;
    if (const auto* sc = base::json::find(o, "sidecar")) sidecar = catTrim(base::json::encode(*sc));
    std::string pid = catTrim(*id), pname = catCollapse(*name);
    if (pid.empty() || pname.empty() || pname.find('/') != std::string::npos) continue;
    if (!sidecar.empty() && sidecar != "null") continue;
    if (pid == kGravityCLIProjectID || utf8::equalFold(pname, kCLIProjectName)) {
      out.cli = true;
      out.cliName = pname;
      continue;
    }
    out.names[pid] = pname;
  }
  return out;
}

bool catNewer(const gravityCatalogConv& a, const gravityCatalogConv& b) {
  if (a.LastModified != b.LastModified) return a.LastModified > b.LastModified;
  return a.ID < b.ID;
}

// A percent-escaped path: unreserved bytes and the path marks stay.
std::string catPathEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kKeep = "-_.~$&+,/:;=@";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

base::Result<std::vector<gravitySummaryRow>> catDecodeRows(std::string_view out) {
  std::string_view t = utf8::trimSpace(out);
  if (t.empty()) return std::vector<gravitySummaryRow>{};
  auto v = base::json::parse(t);
  if (!v || !v->is_array()) return base::fail("sqlite3 answer is not a JSON array");
  std::vector<gravitySummaryRow> rows;
  for (const auto& e : v->get_array()) {
    if (!e.is_object()) return base::fail("sqlite3 row is not a JSON object");
    const auto& o = e.get_object();
    gravitySummaryRow r;
    const std::pair<std::string_view, std::string*> cols[] = {
        {"conversation_id", &r.ConversationID}, {"title", &r.Title},   {"preview", &r.Preview},
        {"project_id", &r.ProjectID},           {"status", &r.Status}, {"last_modified_time", &r.LastModifiedTime},
        {"source", &r.Source}};
    for (const auto& [key, field] : cols) {
      const auto* f = o.if_contains(key);
      if (!f || f->is_null()) continue;
      if (!f->is_string()) return base::fail(base::format("sqlite3 column %s is not text", std::string(key)));
      *field = std::string(f->get_string());
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

// Quoted text at text[i] (the opening quote): the unescaped bytes, i past the closing quote.
std::string catQuoted(std::string_view text, size_t& i) {
  std::string out;
  ++i;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      ++i;
      return out;
    }
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) {
      out += '\\';
      ++i;
      continue;
    }
    char e = text[i + 1];
    if (e == 'n' || e == 'r' || e == 't') {
      out += e == 'n' ? '\n' : e == 'r' ? '\r' : '\t';
      i += 2;
    } else if (e >= '0' && e <= '7') {
      int v = 0;
      size_t k = i + 1;
      for (int n = 0; n < 3 && k < text.size() && text[k] >= '0' && text[k] <= '7'; ++n, ++k) v = v * 8 + (text[k] - '0');
      out += static_cast<char>(v & 0xff);
      i = k;
    } else {
      out += e;
      i += 2;
    }
  }
  return out;
}

bool catSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool catWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

std::string gravityCatalogRoot(std::string_view bundle, const GravityEnv& env) {
  auto get = [&](std::string_view k) { return env ? env(k) : base::env::get(k); };
  if (bundle != kGravityBundle) return {};
  if (get("KELVANE_AG_CATALOG") == "0") return {};
  std::string dir = catTrim(get("KELVANE_AG_GEMINI_DIR"));
  if (!dir.empty()) return dir;
  std::string home = get("HOME");
  if (home.empty()) return {};
  return base::files::join(home, ".gemini");
}

std::optional<GravityCatalogStamp> statGravityCatalog(const std::string& root) {
  std::string store = base::files::join(root, kStorePath);
  CatStat db = catStat(store);
  if (!db.present || db.dir) return std::nullopt;
  CatStat wal = catStat(store + "-wal");
  if (wal.dir) wal = {};
  CatStat projects = catStat(base::files::join(root, kProjectsPath));
  CatStat notes = catStat(base::files::join(root, kAnnotationsPath));
  return GravityCatalogStamp{db.mtime, db.size, wal.mtime, wal.size, projects.mtime, notes.mtime};
}

std::string sqlite3Binary() {
  if (::access("/usr/bin/sqlite3", X_OK) == 0) return "/usr/bin/sqlite3";
  std::string path = base::env::get("PATH");
  std::string_view rest = path;
  while (!rest.empty()) {
    std::string_view dir = rest.substr(0, rest.find(':'));
    rest.remove_prefix(dir.size() < rest.size() ? dir.size() + 1 : rest.size());
    if (dir.empty()) continue;
    std::string p = base::files::join(dir, "sqlite3");
    if (::access(p.c_str(), X_OK) == 0 && !base::files::isDir(p)) return p;
  }
  return {};
}

std::string sqliteFileURI(std::string_view path, bool immutable) {
  std::string uri = "file:" + catPathEscape(path) + "?mode=ro";
  if (immutable) uri += "&immutable=1";
  return uri;
}

std::string gravitySummariesQuery() {
  const std::string cols = "conversation_id, title, preview, project_id, status, last_modified_time, source";
  const std::string live =
      "(parent_conversation_id = '' OR parent_conversation_id IS NULL) AND nesting_depth = 0 AND (killed = 0 OR "
      "killed IS NULL)";
  return "SELECT * FROM (SELECT " + cols + " FROM conversation_summaries WHERE " + live +
         " AND project_id != '' AND project_id != 'default-cli-project' ORDER BY last_modified_time DESC LIMIT 1000)"
         " UNION ALL SELECT * FROM (SELECT " +
         cols + " FROM conversation_summaries WHERE " + live +
         " AND project_id = 'default-cli-project' ORDER BY last_modified_time DESC LIMIT 16);";
}

base::Result<std::vector<gravitySummaryRow>> queryGravitySummaries(const std::string& store) {
  std::string tool = sqlite3Binary();
  if (tool.empty()) return base::fail("sqlite3 not found");
  std::string abs = store;
  if (abs.empty() || abs[0] != '/') {
    char buf[PATH_MAX];
    if (!::getcwd(buf, sizeof buf)) return base::fail("working folder unknown");
    abs = base::files::join(buf, store);
  }
  base::Error last("sqlite3 failed");
  for (bool immutable : {false, true}) {
    std::vector<std::string> argv = {tool, "-cmd", ".timeout 300", "-json", sqliteFileURI(abs, immutable),
                                     gravitySummariesQuery()};
    base::SpawnOptions opt;
    opt.stderrToNull = true;
    auto r = base::run(argv, kGravityQueryTimeout, {}, kGravityQueryOutputMaxBytes, opt);
    if (!r) {
      last = r.error();
      continue;
    }
    if (!r->status.ok()) {
      last = base::Error(base::format("sqlite3 ended with status %d", r->status.code));
      continue;
    }
    return catDecodeRows(r->out);
  }
  return base::fail(last);
}

GravityAnnotation parseGravityAnnotation(std::string_view text) {
  GravityAnnotation a;
  int depth = 0;
  size_t i = 0;
  auto skipSpace = [&] {
    while (i < text.size() && catSpace(text[i])) ++i;
  };
  while (i < text.size()) {
    char c = text[i];
    if (catSpace(c)) {
      ++i;
    } else if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (c == '{') {
      ++depth;
      ++i;
    } else if (c == '}') {
      if (depth > 0) --depth;
      ++i;
    } else if (c == '"') {
      (void)catQuoted(text, i);
    } else if (catWordChar(c)) {
      size_t start = i;
      while (i < text.size() && catWordChar(text[i])) ++i;
      std::string_view name = text.substr(start, i - start);
      skipSpace();
      if (i >= text.size() || text[i] != ':') continue;
      ++i;
      skipSpace();
      if (depth != 0) continue;
      if (name == "pinned" || name == "archived") {
        size_t w = i;
        while (w < text.size() && catWordChar(text[w])) ++w;
        if (text.substr(i, w - i) == "true") (name == "pinned" ? a.pinned : a.archived) = true;
        i = w;
      } else if (name == "title" && i < text.size() && text[i] == '"') {
        std::string joined;
        while (i < text.size() && text[i] == '"') {
          joined += catQuoted(text, i);
          size_t k = i;
          while (k < text.size() && catSpace(text[k])) ++k;
          if (k < text.size() && text[k] == '"') i = k;
          else break;
        }
        std::string t = catCollapse(joined);
        if (!t.empty()) a.title = std::move(t);
      }
    } else {
      ++i;
    }
  }
  return a;
}

GravityAnnotation readGravityAnnotation(const std::string& folder, std::string_view convID) {
  if (convID.empty() || convID.find('/') != std::string_view::npos || convID.find('\\') != std::string_view::npos ||
      convID.find('\0') != std::string_view::npos)
    return {};
  auto text = base::files::readBounded(base::files::join(folder, std::string(convID) + ".pbtxt"), kGravityAnnotationMaxBytes);
  if (!text) return {};
  return parseGravityAnnotation(*text);
}

std::vector<gravityCatalogConv> selectGravityProjectConvs(std::vector<gravityCatalogConv> convs, size_t limit) {
  if (limit >= convs.size()) {
    std::stable_sort(convs.begin(), convs.end(), [](const gravityCatalogConv& a, const gravityCatalogConv& b) {
      if (a.Pinned != b.Pinned) return a.Pinned;
      return catNewer(a, b);
    });
    return convs;
  }
  std::vector<gravityCatalogConv> pinned, unpinned;
  for (auto& c : convs) (c.Pinned ? pinned : unpinned).push_back(std::move(c));
  std::stable_sort(pinned.begin(), pinned.end(), catNewer);
  std::stable_sort(unpinned.begin(), unpinned.end(), catNewer);
  size_t reserve = std::min(limit / 2, unpinned.size());
  size_t takePinned = std::min(limit - reserve, pinned.size());
  size_t takeUnpinned = std::min(limit - takePinned, unpinned.size());
  std::vector<gravityCatalogConv> out(pinned.begin(), pinned.begin() + static_cast<ptrdiff_t>(takePinned));
  out.insert(out.end(), unpinned.begin(), unpinned.begin() + static_cast<ptrdiff_t>(takeUnpinned));
  return out;
}

base::Result<gravityCatalogSnapshot> readGravityCatalog(const std::string& root) {
  CatProjects projects = readGravityProjects(root);
  auto rows = queryGravitySummaries(base::files::join(root, kStorePath));
  if (!rows) return base::fail(rows.error());
  std::string notes = base::files::join(root, kAnnotationsPath);
  // The folder is listed once: most conversations have no annotation file to open.
  std::set<std::string> noted;
  if (DIR* dir = ::opendir(notes.c_str())) {
    while (dirent* e = ::readdir(dir)) noted.insert(e->d_name);
    ::closedir(dir);
  }
  gravityCatalogSnapshot snap;
  struct Acc {
    std::vector<gravityCatalogConv> convs;
    std::string last;
  };
  std::map<std::string, Acc> byProject;
  Acc cli;
  for (const gravitySummaryRow& r : *rows) {
    std::string id = catTrim(r.ConversationID), pid = catTrim(r.ProjectID);
    if (id.empty() || pid.empty() || catTrim(r.LastModifiedTime).starts_with(kUnsetTimePrefix)) continue;
    // An id names its annotation file and its page: no path separators, no NUL.
    if (id.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) continue;
    std::string pname;
    bool isCLI = pid == kGravityCLIProjectID;
    if (isCLI) {
      if (!projects.cli || projects.cliName.empty()) continue;
      pname = projects.cliName;
    } else {
      auto n = projects.names.find(pid);
      if (n == projects.names.end()) continue;
      pname = n->second;
    }
    GravityAnnotation note = noted.contains(id + ".pbtxt") ? readGravityAnnotation(notes, id) : GravityAnnotation{};
    if (note.archived) continue;
    std::string title = catCollapse(r.Title);
    if (!note.title.empty() && (title.empty() || utf8::count(title) < utf8::count(note.title))) title = note.title;
    if (title.empty()) {
      std::string preview = catCollapse(r.Preview);
      if (utf8::count(preview) > kGravityPreviewTitleChars) preview = utf8::cut(preview, kGravityPreviewTitleChars) + "…";
      title = std::move(preview);
    }
    if (title.empty()) continue;
    gravityCatalogConv c{id, pid, pname, title, catTrim(r.Status), catTrim(r.LastModifiedTime), note.pinned};
    snap.ByConvID[id] = c;
    Acc& acc = isCLI ? cli : byProject[pid];
    if (c.LastModified > acc.last) acc.last = c.LastModified;
    acc.convs.push_back(std::move(c));
  }
  for (auto& [pid, acc] : byProject) {
    gravityCatalogProject p{pid, projects.names[pid], acc.last,
                            selectGravityProjectConvs(std::move(acc.convs), kGravityProjectConvs)};
    snap.Projects.push_back(std::move(p));
  }
  std::sort(snap.Projects.begin(), snap.Projects.end(), [](const gravityCatalogProject& a, const gravityCatalogProject& b) {
    if (a.LastModified != b.LastModified) return a.LastModified > b.LastModified;
    if (a.Name != b.Name) return a.Name < b.Name;
    return a.ID < b.ID;
  });
  if (!cli.convs.empty())
    snap.CLIProject = gravityCatalogProject{std::string(kGravityCLIProjectID), projects.cliName, cli.last,
                                            selectGravityProjectConvs(std::move(cli.convs), kGravityProjectConvs)};
  return snap;
}

GravityCatalogRef GravityCatalog::load(const std::string& root) {
  if (root.empty()) return nullptr;
  base::SteadyTime now = clock_->steady();
  {
    std::lock_guard l(mu_);
    if (root_ == root && checked_ && now - *checked_ < kGravityCatalogFresh) return snap_;
  }
  std::optional<GravityCatalogStamp> stamp = statGravityCatalog(root);
  if (!stamp) {
    std::lock_guard l(mu_);
    root_ = root;
    stamp_ = {};
    checked_ = now;
    snap_.reset();
    return nullptr;
  }
  {
    std::lock_guard l(mu_);
    if (root_ == root && snap_ && stamp_ == *stamp) {
      checked_ = now;
      return snap_;
    }
  }
  std::lock_guard rebuild(rebuildMu_);
  base::SteadyTime now2 = clock_->steady();
  {
    std::lock_guard l(mu_);
    if (root_ == root && snap_ && (stamp_ == *stamp || (checked_ && now2 - *checked_ < kGravityCatalogFresh)))
      return snap_;
  }
  auto read = readGravityCatalog(root);
  std::lock_guard l(mu_);
  ++reads_;
  if (!read) {
    if (root_ != root) snap_.reset();
    root_ = root;
    checked_ = now2;
    return snap_;
  }
  root_ = root;
  stamp_ = *stamp;
  checked_ = now2;
  snap_ = std::make_shared<const gravityCatalogSnapshot>(std::move(*read));
  return snap_;
}

void GravityCatalog::recordRecent(std::string_view bundle, std::string_view convID) {
  if (bundle.empty() || convID.empty()) return;
  std::lock_guard l(mu_);
  auto& list = recent_[std::string(bundle)];
  if (!list.empty() && list.front() == convID) return;
  std::vector<std::string> next{std::string(convID)};
  for (const std::string& id : list)
    if (id != convID && next.size() < kGravityRecentConvs) next.push_back(id);
  list = std::move(next);
}

std::vector<std::string> GravityCatalog::recent(std::string_view bundle) {
  if (bundle.empty()) return {};
  std::lock_guard l(mu_);
  auto it = recent_.find(bundle);
  return it == recent_.end() ? std::vector<std::string>{} : it->second;
}

int64_t GravityCatalog::reads() const {
  std::lock_guard l(mu_);
  return reads_;
}

GravityCatalog& processGravityCatalog() {
  static GravityCatalog c;
  return c;
}

GravityCatalogRef loadGravityCatalog(std::string_view bundle, const GravityEnv& env) {
  return processGravityCatalog().load(gravityCatalogRoot(bundle, env));
}

void recordGravityRecentConv(std::string_view bundle, std::string_view convID) {
  processGravityCatalog().recordRecent(bundle, convID);
}

std::vector<std::string> snapshotGravityRecentConvs(std::string_view bundle) { return processGravityCatalog().recent(bundle); }

// The merge.

namespace {

struct CatMerge {
  capture::AXDriver& d;
  const Node& host;
  GravitySidebarRead& read;
  const gravityCatalogSnapshot& cat;
  std::string current;

  bool listed(const std::string& id) const { return read.rowByConv.contains(id); }

  Item row(const gravityCatalogConv& c, const std::string& group) {
    Item it;
    it.Text = c.Title;
    it.Group = group;
    it.ref = -1;
    it.Attrs["catalog"] = "1";
    it.Attrs["sidebar"] = "1";
    it.Attrs["uid"] = capture::buttonID({"ag-conv", d.Bundle, host.ID, c.ID});
    it.Attrs["convId"] = c.ID;
    if (!c.ProjectID.empty()) it.Attrs["projectId"] = c.ProjectID;
    if (!current.empty() && c.ID == current) it.Attrs["on"] = "1";
    if (utf8::equalFold(c.Status, kRunningStatus)) it.Attrs["status"] = "running";
    if (c.Pinned) it.Attrs["pinned"] = "1";
    return it;
  }

  // The project's catalog rows not yet listed, at most 12; out's indexes enter the tables.
  size_t build(const gravityCatalogProject& p, std::vector<Item>& out) {
    size_t n = 0;
    for (const gravityCatalogConv& c : p.Convs) {
      if (n >= kGravityProjectConvs) break;
      if (listed(c.ID)) continue;
      Item it = row(c, p.Name);
      read.rowByConv[c.ID] = SIZE_MAX;  // the index is set once the answer is laid out
      read.uidCount[std::string(attrValue(it.Attrs, "uid"))]++;
      out.push_back(std::move(it));
      ++n;
    }
    return n;
  }
};

}  // namespace

void mergeGravityCatalogItems(capture::AXDriver& d, const Node& host, GravitySidebarRead& read,
                              GravityCatalog& catalog) {
  std::string current = gravityConvID(host.Destination);
  if (!current.empty()) catalog.recordRecent(d.Bundle, current);
  GravityCatalogRef snap =
      catalog.load(gravityCatalogRoot(d.Bundle, [&d](std::string_view k) { return d.getenv(k); }));
  if (!snap) return;
  const gravityCatalogSnapshot& cat = *snap;
  CatMerge m{d, host, read, cat, current};
  std::vector<Item>& rows = read.rows;
  for (const auto& [id, index] : read.rowByConv) {
    if (index >= rows.size()) continue;
    auto c = cat.ByConvID.find(id);
    if (c == cat.ByConvID.end() || c->second.ProjectName.empty()) continue;
    if (rows[index].Group.empty()) rows[index].Group = c->second.ProjectName;
    read.openProjects.insert(c->second.ProjectName);
  }
  bool cliPage = gravityHostProjectID(host.Destination) == kGravityCLIProjectID;
  if (!cliPage && !current.empty())
    if (auto c = cat.ByConvID.find(current); c != cat.ByConvID.end()) cliPage = c->second.ProjectID == kGravityCLIProjectID;
  std::map<std::string, const gravityCatalogProject*> byName;
  for (const gravityCatalogProject& p : cat.Projects) byName.emplace(p.Name, &p);
  if (cat.CLIProject) byName.emplace(cat.CLIProject->Name, &*cat.CLIProject);
  auto open = [&](const std::string& g) { return !g.empty() && read.openProjects.contains(g); };
  std::map<std::string, size_t> insertion;
  for (size_t k = 0; k < rows.size(); ++k) {
    const Item& it = rows[k];
    if (!open(it.Group) || attrValue(it.Attrs, "collapsed") == "1") continue;
    if (attrValue(it.Attrs, "more") == "1") insertion.emplace(it.Group, k);
    else insertion[it.Group] = k;
  }
  std::set<std::string> served;
  size_t groups = 0;
  std::vector<Item> out;
  std::vector<size_t> moved(rows.size(), SIZE_MAX);
  auto isPoint = [&](size_t k) {
    auto p = insertion.find(rows[k].Group);
    return p != insertion.end() && p->second == k;
  };
  for (size_t k = 0; k < rows.size(); ++k) {
    Item& it = rows[k];
    const std::string g = it.Group;
    if (attrValue(it.Attrs, "collapsed") == "1" && !g.empty() && !open(g) && !served.contains(g) && byName.contains(g)) {
      std::vector<Item> built;
      if (m.build(*byName[g], built) > 0) {
        auto c = read.uidCount.find(std::string(attrValue(it.Attrs, "uid")));
        if (c != read.uidCount.end() && c->second > 0) --c->second;
        for (Item& b : built) out.push_back(std::move(b));
        served.insert(g);
        ++groups;
        continue;
      }
    }
    bool point = open(g) && !served.contains(g) && isPoint(k);
    if (point && attrValue(it.Attrs, "more") == "1") {
      if (auto p = byName.find(g); p != byName.end()) m.build(*p->second, out);
      served.insert(g);
      point = false;
    }
    moved[k] = out.size();
    out.push_back(std::move(it));
    if (point) {
      if (auto p = byName.find(g); p != byName.end()) m.build(*p->second, out);
      served.insert(g);
    }
  }
  std::vector<const gravityCatalogProject*> unshown;
  for (const gravityCatalogProject& p : cat.Projects) unshown.push_back(&p);
  if (cliPage && cat.CLIProject) {
    unshown.push_back(&*cat.CLIProject);
    std::stable_sort(unshown.begin(), unshown.end(), [](const gravityCatalogProject* a, const gravityCatalogProject* b) {
      return a->LastModified > b->LastModified;
    });
  }
  for (const gravityCatalogProject* p : unshown) {
    if (groups >= kGravityMergeGroupsMax) break;
    if (open(p->Name) || served.contains(p->Name)) continue;
    if (m.build(*p, out) > 0) {
      served.insert(p->Name);
      ++groups;
    }
  }
  std::vector<std::string> recent;
  if (!current.empty()) recent.push_back(current);
  for (std::string& id : catalog.recent(d.Bundle)) recent.push_back(std::move(id));
  for (const std::string& id : recent) {
    if (id.empty() || m.listed(id)) continue;
    auto c = cat.ByConvID.find(id);
    if (c == cat.ByConvID.end() || c->second.ProjectName.empty() || c->second.Title.empty()) continue;
    Item it = m.row(c->second, c->second.ProjectName);
    read.rowByConv[id] = SIZE_MAX;
    read.uidCount[std::string(attrValue(it.Attrs, "uid"))]++;
    out.push_back(std::move(it));
  }
  // The row index now points into the answer.
  for (auto& [id, index] : read.rowByConv)
    if (index < moved.size()) index = moved[index];
  for (size_t k = 0; k < out.size(); ++k)
    if (std::string_view id = attrValue(out[k].Attrs, "convId"); !id.empty() && attrValue(out[k].Attrs, "catalog") == "1")
      read.rowByConv[std::string(id)] = k;
  rows = std::move(out);
}

void GravityServices::mergeCatalog(capture::AXDriver& d, const Node& host, GravitySidebarRead& read) {
  mergeGravityCatalogItems(d, host, read, processGravityCatalog());
}

void GravityCatalogServices::mergeCatalog(capture::AXDriver& d, const Node& host, GravitySidebarRead& read) {
  mergeGravityCatalogItems(d, host, read, catalog_ ? *catalog_ : processGravityCatalog());
}

}  // namespace apps

// Opening a catalog conversation.

namespace apps {

namespace {

constexpr std::string_view kSidebarClosedText = "Antigravity 侧栏当前未展开，请在 Mac 上打开侧栏后重试";
constexpr std::string_view kOpenLockedText = "Mac 屏幕已锁定，无法切换 Antigravity 会话";
constexpr std::string_view kWindowChangedText = "所选窗口已变化";
constexpr std::string_view kHostChangedText = "Antigravity 窗口已变化";
constexpr std::string_view kPageChangedText = "Antigravity 当前会话已变化，未继续切换";
constexpr std::string_view kProjectNoConvText =
    "已在 Antigravity 侧栏找到项目「%s」，但未找到目标会话，请在 Mac 上展开或确认会话是否仍存在";
constexpr std::string_view kNoProjectText = "滚动 Antigravity 侧栏后未找到项目「%s」，请在 Mac 上检查侧栏状态";
constexpr std::string_view kNoConvText = "滚动 Antigravity 侧栏后未找到目标会话，请在 Mac 上核对";

bool openLaidOut(const Node* n) { return !n || n->Frame.size() != 4 || n->Frame[3] > kGravityLaidOutHeight; }

const Node* openWebAreaAbove(const Node& n) {
  for (const Node* p = n.parent; p; p = p->parent)
    if (p->Role == "AXWebArea") return p;
  return nullptr;
}

void openSidebarWalk(const Node& n, gravitySidebarState& s, gravityMountedProject*& cur, std::string& last) {
  if (n.Role == "AXWebArea" || n.hidden()) return;
  if (n.Role == "AXHeading") {
    std::string level = gravityTrim(n.Value);
    if (utf8::count(level) == 1) {
      std::string label = n.label();
      if (level == "1" || level == "2") {
        cur = nullptr;
      } else if (level == "3" && !label.empty() && !gravityFoldEq(label, "Projects")) {
        gravityMountedProject p;
        p.name = label;
        p.heading = &n;
        p.button = gravityProjectHeadingButton(&n, label);
        s.projects[label] = p;
        cur = &s.projects[label];
        last = label;
        s.rows.push_back({"H:" + label, &n});
      }
    }
  } else if (n.Role == "AXLink" && !n.Disabled) {
    std::string label = n.label();
    std::string id = gravityConvID(n.Destination);
    if (!label.empty() && !id.empty()) {
      s.convLinks.emplace(id, &n);
      if (cur) ++cur->convCount;
      s.rows.push_back({"L:" + id, &n});
    }
  } else if (n.Role == "AXButton" && !n.Disabled && cur && &n != cur->button) {
    std::string label = n.label();
    if (isGravityShowMoreLabel(label)) {
      if (!cur->showMoreBtn) cur->showMoreBtn = &n;
      s.rows.push_back({"M:" + cur->name + ":" + label, &n});
    }
  }
  for (const Node* k : n.kids) openSidebarWalk(*k, s, cur, last);
}

struct OpenAttempt {
  bool opened = false;
  bool pressed = false;
  std::optional<base::Error> err;
};

struct CatalogOpen {
  explicit CatalogOpen(capture::AXDriver& dr) : d(dr) {}
  capture::AXDriver& d;
  std::string conv, project, hostID, dest, title, scope;
  base::SteadyTime deadline{};
  const Node* host = nullptr;
  const Node* sidebar = nullptr;
  gravitySidebarState state;
  bool projectFound = false, headingScrolled = false;
  int projectPresses = 0, showMorePresses = 0;

  bool timeLeft() const { return d.clock().steady() < deadline; }

  void pause(std::chrono::milliseconds t) const {
    auto left = deadline - d.clock().steady();
    if (left <= std::chrono::nanoseconds{0}) return;
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(t, left));
  }

  std::optional<base::Error> probeNode(const Node* target, std::string_view act) {
    if (!d.dump || !host || !target) return base::movedError();
    capture::DoRequest req;
    req.browser = false;
    req.windowScope = d.dump->WindowScope;
    req.scope = d.grokScope;
    req.strict = true;
    req.bundle = d.Bundle;
    req.idx = target->i;
    req.act = std::string(act);
    req.role = target->Role;
    req.label = target->text();
    req.chatRoot = host->i;
    req.chatPage = -1;
    req.chatURL = host->Destination;
    req.draftIndex = -1;
    req.linkRoot = -1;
    auto r = capture::probeAt(d.Probe, d.Bundle).call(req.toJSON());
    if (r) return std::nullopt;
    if (r.error().code() == capture::kProbeCodeMoved) {
      d.force = true;
      std::string_view msg = r.error().refusal ? std::string_view(r.error().refusal->Msg) : r.error().err.text();
      if (msg.starts_with("moved")) {
        msg.remove_prefix(5);
        if (msg.starts_with("：")) msg.remove_prefix(std::string_view("：").size());
      }
      return base::wrap(base::movedError(), msg);
    }
    return r.error().err;
  }

  // A whole tree from the probe as the source's own.
  std::optional<base::Error> wholeTree(const capture::SyncAnswer* got) {
    std::optional<capture::Dump> tree;
    if (got && got->dump) {
      tree = *got->dump;
    } else {
      auto r = capture::probeAt(d.Probe, d.Bundle).call(capture::scanRequest("scan", false, d.Bundle, 0));
      if (!r) {
        d.force = true;
        d.dump.reset();
        return r.error().err;
      }
      auto a = capture::decodeSyncAnswer(*r, true);
      if (!a || !a->dump) {
        d.force = true;
        d.dump.reset();
        return a ? base::Error("探针输出看不懂") : a.error();
      }
      tree = std::move(a->dump);
    }
    d.dump = std::move(tree);
    d.Version = d.dump->Version;
    d.lastFull = d.clock().steady();
    d.force = false;
    d.sameFrame = false;
    return std::nullopt;
  }

  std::optional<base::Error> refresh() {
    int root = sidebar ? sidebar->i : -1;
    base::json::Object req;
    if (root >= 0) {
      req.emplace("op", "sync");
      req.emplace("browser", false);
      req.emplace("bundle", d.Bundle);
      req.emplace("budget", 0);
      req.emplace("root", root);
    } else {
      req = capture::scanRequest("scan", false, d.Bundle, 0);
    }
    bool isScan = root < 0;
    host = sidebar = nullptr;
    auto answer = capture::probeAt(d.Probe, d.Bundle).call(req);
    if (!answer) {
      d.force = true;
      return answer.error().err;
    }
    auto got = capture::decodeSyncAnswer(*answer, isScan);
    auto v = base::json::parse(*answer);
    bool locked = false;
    std::string windowScope;
    if (got && v && v->is_object()) {
      auto l = base::json::getBool(v->get_object(), "locked");
      auto w = base::json::getString(v->get_object(), "windowScope");
      if (!l || !w) got = base::fail(base::Error("windowScope"));
      else locked = *l, windowScope = *w;
    } else if (got) {
      got = base::fail(base::Error("not an object"));
    }
    if (!got) {
      d.force = true;
      return base::Error("探针输出看不懂：" + got.error().text());
    }
    if (locked) return base::Error(std::string(kOpenLockedText));
    if (isScan || got->full) {
      if (auto e = wholeTree(&*got)) return e;
    } else if (!got->patch.empty()) {
      if (d.dump && d.dump->apply(got->patch, got->count)) {
        if (!windowScope.empty()) d.dump->WindowScope = windowScope;
      } else if (auto e = wholeTree(nullptr)) {
        return e;
      }
    } else if (got->busy || !d.dump) {
      if (auto e = wholeTree(nullptr)) return e;
    }
    if (!d.dump) return base::movedError();
    if (!scope.empty() && d.dump->WindowScope != scope) {
      d.force = true;
      return base::wrap(base::movedError(), kWindowChangedText);
    }
    host = findGravityHostByID(d.dump->Nodes, hostID, dest, title);
    if (!host) {
      d.force = true;
      return base::wrap(base::movedError(), kHostChangedText);
    }
    if (!dest.empty() && gravityCanonicalDestination(host->Destination) != gravityCanonicalDestination(dest)) {
      d.force = true;
      host = nullptr;
      return base::wrap(base::movedError(), kPageChangedText);
    }
    sidebar = gravityHostSidebar(host, d.dump->Nodes);
    if (!sidebar) {
      d.force = true;
      return base::Error(std::string(kSidebarClosedText));
    }
    state = scanGravitySidebarState(sidebar);
    return std::nullopt;
  }

  std::optional<base::Error> settle(std::chrono::milliseconds t) {
    pause(t);
    return refresh();
  }

  std::optional<base::Error> pressLink(const Node* link) {
    if (!openLaidOut(link) && !probeNode(link, "scroll_to_visible")) {
      pause(kGravityScrollSettle);
      if (auto e = refresh()) return e;
      // The old node is gone with the old tree: only the new reading's link may be pressed.
      auto it = state.convLinks.find(conv);
      if (it == state.convLinks.end()) return base::movedError();
      link = it->second;
    }
    if (auto e = probeNode(link, "press")) return e;
    d.force = true;
    return std::nullopt;
  }

  // The link is pressed when the reading has it: opened, or the press's error.
  std::optional<OpenAttempt> look() {
    auto it = state.convLinks.find(conv);
    if (it == state.convLinks.end()) return std::nullopt;
    OpenAttempt a;
    a.err = pressLink(it->second);
    a.opened = !a.err;
    return a;
  }

  const gravityMountedProject* proj() const {
    auto it = state.projects.find(project);
    return it == state.projects.end() ? nullptr : &it->second;
  }
  static bool bare(const gravityMountedProject* p) { return p->convCount == 0 && !p->showMoreBtn; }
  static bool offScreen(const gravityMountedProject* p) {
    return !openLaidOut(p->heading) || !openLaidOut(p->button) || p->isLastProj;
  }

  OpenAttempt attempt() {
    OpenAttempt none;
    auto fail = [](base::Error e, bool pressed = false) {
      OpenAttempt a;
      a.err = std::move(e);
      a.pressed = pressed;
      return a;
    };
    if (auto a = look()) return *a;
    if (project.empty() || !proj()) return none;
    projectFound = true;
    const gravityMountedProject* p = proj();
    if (bare(p)) {
      if (!headingScrolled && offScreen(p)) {
        headingScrolled = true;
        if (auto e = probeNode(p->heading ? p->heading : p->button, "scroll_to_visible")) return fail(*e);
        if (auto e = settle(kGravityScrollSettle)) return fail(*e);
        if (auto a = look()) return *a;
        if (!(p = proj())) return none;
        if (bare(p) && p->isLastProj && !state.rows.empty() &&
            !probeNode(state.rows.back().node, "scroll_to_visible")) {
          if (auto e = settle(kGravityScrollSettle)) return fail(*e);
          if (auto a = look()) return *a;
          if (!(p = proj())) return none;
        }
      }
      if (bare(p) && p->button && projectPresses == 0) {
        if (!openLaidOut(p->button) && !probeNode(p->button, "scroll_to_visible")) {
          if (auto e = settle(kGravityScrollSettle)) return fail(*e);
          if (auto a = look()) return *a;
          if (!(p = proj())) return none;
        }
        if (bare(p) && p->button) {
          ++projectPresses;
          if (auto e = probeNode(p->button, "press")) return fail(*e);
          if (auto e = settle(kGravityPressSettle)) return fail(*e, true);
          if (auto a = look()) {
            a->pressed = true;
            return *a;
          }
          OpenAttempt pressedOnly;
          pressedOnly.pressed = true;
          if (!(p = proj())) return pressedOnly;
          if (offScreen(p) && !probeNode(p->heading ? p->heading : p->button, "scroll_to_visible")) {
            if (auto e = settle(kGravityScrollSettle)) return fail(*e, true);
            if (auto a = look()) {
              a->pressed = true;
              return *a;
            }
            if (!(p = proj())) return pressedOnly;
          }
          none.pressed = true;
        }
      }
    }
    while (p && p->showMoreBtn && showMorePresses < kGravityShowMorePresses && timeLeft()) {
      ++showMorePresses;
      if (!openLaidOut(p->showMoreBtn) && !probeNode(p->showMoreBtn, "scroll_to_visible")) {
        if (auto e = settle(kGravityScrollSettle)) return fail(*e, none.pressed);
        if (auto a = look()) {
          a->pressed = none.pressed;
          return *a;
        }
        if (!(p = proj()) || !p->showMoreBtn) break;
      }
      if (auto e = probeNode(p->showMoreBtn, "press")) return fail(*e, none.pressed);
      if (auto e = settle(kGravityPressSettle)) return fail(*e, none.pressed);
      if (auto a = look()) {
        a->pressed = none.pressed;
        return *a;
      }
      p = proj();
    }
    return none;
  }

  // One scroll step on the first or last row and an attempt after it.
  OpenAttempt step(bool up, bool& moved) {
    std::string before = state.signature;
    const Node* row = up ? state.rows.front().node : state.rows.back().node;
    OpenAttempt a;
    if (auto e = probeNode(row, "scroll_to_visible")) {
      a.err = *e;
      return a;
    }
    pause(kGravityScrollSettle);
    if (auto e = refresh()) {
      a.err = *e;
      return a;
    }
    moved = state.signature != before;
    return attempt();
  }
};

}  // namespace

const Node* gravityHostSidebar(const Node* host, const std::vector<Node>& nodes) {
  if (!host) return nullptr;
  const Node* got = nullptr;
  for (const Node& n : nodes) {
    if (n.Role != "AXGroup" || n.Subrole != "AXLandmarkNavigation" || n.hidden() || !gravityFoldEq(n.label(), "Sidebar"))
      continue;
    if (openWebAreaAbove(n) != host) continue;
    if (got) return nullptr;
    got = &n;
  }
  return got;
}

gravitySidebarState scanGravitySidebarState(const Node* sidebar) {
  gravitySidebarState s;
  if (!sidebar) return s;
  gravityMountedProject* cur = nullptr;
  std::string last;
  openSidebarWalk(*sidebar, s, cur, last);
  if (!last.empty()) s.projects[last].isLastProj = true;
  if (!s.rows.empty())
    s.signature = s.rows.front().key + "|" + s.rows.back().key + "|" + std::to_string(s.rows.size());
  return s;
}

const Node* findGravityHostByID(const std::vector<Node>& nodes, std::string_view hostID, std::string_view destination,
                                std::string_view title) {
  std::vector<const Node*> hosts;
  for (const Node& n : nodes)
    if (n.Role == "AXWebArea" && isGravityHost(&n)) hosts.push_back(&n);
  if (!hostID.empty()) {
    for (const Node* h : hosts)
      if (h->ID == hostID) return h;
    return nullptr;
  }
  if (hosts.size() == 1) return hosts[0];
  auto only = [&](auto&& pred) -> const Node* {
    const Node* got = nullptr;
    for (const Node* h : hosts) {
      if (!pred(*h)) continue;
      if (got) return nullptr;
      got = h;
    }
    return got;
  };
  if (std::string canon = gravityCanonicalDestination(destination); !canon.empty())
    if (const Node* h = only([&](const Node& n) { return gravityCanonicalDestination(n.Destination) == canon; })) return h;
  if (!title.empty())
    if (const Node* h = only([&](const Node& n) { return n.label() == title && gravityHostSidebar(&n, nodes); }))
      return h;
  return only([&](const Node& n) { return gravityHostSidebar(&n, nodes) != nullptr; });
}

base::Result<void> openGravityCatalogItem(capture::AXDriver& d, const capture::Atom& atom, const Item& item) {
  std::string conv = gravityTrim(attrValue(item.Attrs, "convId"));
  if (conv.empty() || !d.dump || atom.ref < 0 || static_cast<size_t>(atom.ref) >= d.dump->Nodes.size())
    return base::fail(base::refusedError());
  const Node& host = d.dump->Nodes[static_cast<size_t>(atom.ref)];
  if (host.Role != "AXWebArea" || !isGravityHost(&host)) return base::fail(base::movedError());
  CatalogOpen o{d};
  o.conv = conv;
  o.project = gravityTrim(item.Group);
  o.hostID = host.ID;
  o.dest = host.Destination;
  o.title = host.label();
  o.scope = d.dump->WindowScope;
  o.host = &host;
  o.sidebar = gravityHostSidebar(&host, d.dump->Nodes);
  if (!o.sidebar) return base::fail(base::Error(std::string(kSidebarClosedText)));
  o.deadline = d.clock().steady() + kGravityOpenBudget;
  o.state = scanGravitySidebarState(o.sidebar);
  OpenAttempt first = o.attempt();
  if (first.err) return base::fail(*first.err);
  if (first.opened) return {};
  int up = 0;
  while (!first.pressed && up < kGravityUpSteps && o.timeLeft() && !o.state.rows.empty()) {
    bool moved = false;
    OpenAttempt a = o.step(true, moved);
    if (a.err) return base::fail(*a.err);
    if (a.opened) return {};
    if (a.pressed || !moved) break;
    ++up;
  }
  int downMax = std::min(up + kGravityUpSteps, kGravityDownStepsMax);
  for (int down = 0; down < downMax && o.timeLeft() && !o.state.rows.empty(); ++down) {
    bool moved = false;
    OpenAttempt a = o.step(false, moved);
    if (a.err) return base::fail(*a.err);
    if (a.opened) return {};
    if (!moved && !a.pressed) break;
  }
  d.force = true;
  if (!o.project.empty())
    return base::fail(base::Error(base::format(o.projectFound ? kProjectNoConvText : kNoProjectText, o.project)));
  return base::fail(base::Error(std::string(kNoConvText)));
}

base::Result<void> ChatReader::openGravityCatalogItem(capture::AXDriver& d, const capture::Atom& atom, const Item& item) {
  return apps::openGravityCatalogItem(d, atom, item);
}

}  // namespace apps
