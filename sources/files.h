#pragma once
// The shared-folder source (app "files"): the folder's name and its recent changes as atoms,
// the first lines of an opened recent file, and folder pages, file facts and file reads on
// demand.
#include <sys/stat.h>

#include <chrono>
#include <expected>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/process.h"
#include "capture/driver.h"
#include "sources/files_fences.h"
#include "sources/files_previews.h"
#include "sources/state_words.h"

namespace sources {

inline constexpr auto kFsPollMin = std::chrono::milliseconds(250);
inline constexpr int kFsHours = 24;
inline constexpr auto kRecentAge = std::chrono::hours(kFsHours);
inline constexpr size_t kChangedDirEntriesMax = 501;
inline constexpr size_t kSeenMax = 5000;
inline constexpr size_t kSeenKeep = 3000;
inline constexpr size_t kRecentShown = 40;
inline constexpr size_t kHeadReadBytes = 16384;
inline constexpr size_t kHeadLinesMax = 200;
inline constexpr size_t kBinarySniffBytes = 8000;
inline constexpr size_t kUtf8CutMaxBytes = 4;

inline constexpr size_t kLsEntriesMax = 20000;
inline constexpr auto kLsCacheTTL = std::chrono::seconds(10);
inline constexpr size_t kLsCacheKeysMax = 32;
inline constexpr size_t kKidCacheKeysMax = 4096;
inline constexpr int64_t kKidCountMax = 1001;
inline constexpr auto kKidCountBudget = std::chrono::milliseconds(60);
inline constexpr int64_t kLsOffsetMax = 1073741824;
inline constexpr int64_t kLsPageMin = 1, kLsPageMax = 500, kLsPageDefault = 150;

inline constexpr int64_t kReadOffsetMax = 4611686018427387904;
inline constexpr int64_t kReadChunkMin = 1024, kReadChunkMax = 524288, kReadChunkDefault = 65536;
inline constexpr int64_t kFullReadMaxBytes = 262144;
inline constexpr int64_t kLineCountMaxBytes = 8388608;
inline constexpr size_t kLineCountPiece = 65536;

inline constexpr std::string_view kMovedStatusText = "项目目录已变化，请在 Mac 重新选择";
inline constexpr std::string_view kSecretHeadText = "（看名字像密钥或凭据，不显示内容）";
inline constexpr std::string_view kBinaryHeadText = "（二进制文件，不显示内容）";

// Shared helpers of the shared-folder operations.
int64_t num(const wire::FetchQuery& q, const std::string& key, int64_t lo, int64_t hi, int64_t def);
std::string extOf(std::string_view name);
bool looksBinary(std::string_view b);
std::string_view utf8Cut(std::string_view b);
std::string shortHash(std::string_view b);
// The short time label: empty for the zero time, "15:04" today, else "1月2日 15:04".
std::string hhmm2(base::SysTime t, base::SysTime now);
// Natural name order: letter case ignored, digit runs compared as numbers.
bool natLess(std::string_view a, std::string_view b);

struct lsEntry {
  std::string name;
  bool dir = false;
  bool lock = false;
  bool link = false;
  int64_t size = 0;
  int64_t mtime = 0;
  std::string real;
};
void sortEntries(std::vector<lsEntry>& ents, std::string_view sort, bool reverse);

struct lsListing {
  std::vector<lsEntry> ents;
  bool trunc = false;
};

class lsCache {
 public:
  using listing = std::shared_ptr<const lsListing>;
  using filler = std::function<std::optional<lsListing>()>;
  explicit lsCache(base::Clock& clock) : clock_(clock) {}
  // The cached listing of key while the folder time holds and it is young, else fill's.
  listing get(const std::string& key, int64_t folderTimeNs, const filler& fill);
  void drop(const std::string& key);
  void dropDir(const std::string& folder);

 private:
  struct cached {
    listing list;
    int64_t mt = 0;
    base::SteadyTime at;
  };
  base::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, cached> table_;
};

class kidCache {
 public:
  int64_t count(const std::string& folder, bool hidden);

 private:
  std::mutex mu_;
  std::map<std::string, std::pair<int64_t, int64_t>> table_;
};

// The feed of changed paths under the folder.
using changeFeed = std::function<base::Result<std::vector<std::string>>()>;

inline constexpr size_t kFindQueryMaxBytes = 200;
inline constexpr int64_t kFindRowsMin = 1, kFindRowsMax = 200, kFindRowsDefault = 60;
inline constexpr auto kSpotlightLimit = std::chrono::seconds(4);
inline constexpr size_t kSpotlightOutMax = 4194304;
inline constexpr size_t kSpotlightLinesMax = 3000;
inline constexpr auto kWalkBudget = std::chrono::seconds(2);
inline constexpr int64_t kWalkEntriesMax = 50000;

// One run of the index search program: whether it started, what it printed (within the cap),
// and whether it ended with a failure (a run stopped at its limit included).
struct programRun {
  bool started = false;
  std::string out;
  bool failed = false;
};
using programRunner =
    std::function<programRun(const std::vector<std::string>& argv, std::chrono::milliseconds limit, size_t outMax)>;
// Runs argv to its end or its limit, keeping at most outMax bytes of what it prints.
programRun runProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit, size_t outMax,
                      const base::SpawnOptions& opt = {});

struct findHit {
  std::string rel;
  lsEntry e;
  int score = 3;
};

struct filesOptions {
  std::optional<std::string> home;  // the home folder; the user's when absent
  base::Clock* clock = nullptr;     // the system clock when null
  changeFeed changes;               // the probe's "fs" feed when empty
  programRunner index;              // runs the index search program; base::run when empty
  programRunner tools;              // runs sips, qlmanage and mdls by name; besideProgramTools() when empty
  // Where undo records outlive a restart, a folder per shared folder inside it; memory only when
  // empty.
  std::string undoDir;
};

// Runs the picture tools found in dir (by name when not there), each in its own process group,
// killed with it at the limit.
programRunner toolsIn(std::string dir);
// toolsIn the folder of this program.
programRunner besideProgramTools();

// A picture of a file, its type and the file's facts.
struct filePicture {
  std::string b, t;
  struct stat info {};
};

inline constexpr size_t kWriteMaxBytes = 262144;
inline constexpr size_t kNameMaxBytes = 256;
inline constexpr size_t kUndoMax = 32;
inline constexpr auto kUndoAge = std::chrono::hours(24);
inline constexpr size_t kUndoTokenChars = 16;

// One undoable write.
struct undoRec {
  std::string kind;    // "new" or "save"
  std::string path;    // absolute path written (resolved for a save)
  std::string rel;     // as reported to the phone
  std::string before;  // a save's whole previous content
  std::string after;   // content token of the read-back
  base::SysTime at;
};

// At most kUndoMax records, none older than kUndoAge used. With a folder, each record is also a
// private file <token>.json in <dir>/<shelf>, written before add returns and removed with the
// record, so records live across restarts for as long as they may be used; records past their
// age are removed from every shelf of dir when the book is made.
class undoBook {
 public:
  explicit undoBook(base::Clock& clock, std::string dir = {}, std::string shelf = {});
  std::string add(undoRec rec);
  std::optional<undoRec> get(const std::string& token);
  void drop(const std::string& token);

 private:
  void sweep(const std::string& dir, const std::string& shelf);
  void store(const std::string& token, const undoRec& rec);
  void unstore(const std::string& token);

  base::Clock& clock_;
  std::string dir_;  // <dir>/<shelf>; empty for memory only
  std::mutex mu_;
  std::map<std::string, undoRec> table_;
};

// One writer at a time per path: the check of a file and the write that follows it are not
// interleaved with another write of that file.
class pathLocks {
 public:
  class held {
   public:
    held(pathLocks& locks, std::string path);
    ~held();
    held(const held&) = delete;
    held& operator=(const held&) = delete;

   private:
    pathLocks& locks_;
    std::string path_;
    std::unique_lock<std::mutex> lock_;
  };

 private:
  struct entry {
    std::mutex mu;
    int users = 0;
  };
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<entry>> table_;
};

// The body of new, save and undo.
struct writeReq {
  std::string p, name, text, base, undo;
  bool ok = false;
};
std::expected<writeReq, wire::fetchErr> parseWrite(std::string_view body);
// The refusal of text that is too long or not UTF-8 text; none when it may be written.
std::optional<wire::fetchErr> checkText(std::string_view text);
// Writes bytes over fd's file from its start (truncated, forced to disk), then reads the whole
// file back through fd. For files just made.
base::Result<std::string> writeInPlace(int fd, std::string_view bytes);
// Replaces the file `name` in the folder dfd with a new one holding bytes: written beside it,
// forced to disk, given the old file's mode (and owner, where allowed), renamed over it, the
// folder forced to disk. A crash at any moment leaves the old file or the new one whole. The
// file must still be the one `old` describes (one removed or replaced meanwhile is left alone).
// Returns the new file's bytes read back.
base::Result<std::string> replaceFile(int dfd, const std::string& name, std::string_view bytes, const struct stat& old);

struct filesInit {
  std::string Root, real, home, project;
};

class FilesDriver final : public capture::Driver,
                          public capture::Fetcher,
                          public capture::sharedProject,
                          public capture::stateLines {
 public:
  FilesDriver(const std::string& dir, const std::string& probe, filesOptions o = {});
  ~FilesDriver() override;  // waits for the thumbnail conversions still running

  std::string App() override { return "files"; }
  // capture::stateLines: "folder" while the root atom stands, "missing" once the folder cannot
  // be read.
  std::string ownState(const std::map<std::string, capture::Atom>& atoms) override { return folderState(atoms); }
  std::optional<std::string> sharedFolder() override { return Root; }
  base::Result<std::vector<capture::Atom>> Scan() override;
  base::Result<void> Act(const capture::Atom& atom, const std::string& verb, const std::string& arg) override;
  wire::FetchResult Fetch(const std::string& op, const wire::FetchQuery& query, const std::string& body) override;
  capture::sharedFolderInfo sharedFolderNow() override;
  std::expected<capture::projectFile, std::string> openProjectFile(std::string_view rel) override;
  base::Result<std::string> readProjectFile(const capture::projectFile& f, size_t maxBytes) override;

  bool sameRoot() const;
  const fileFences& fences() const { return fences_; }
  std::set<std::string> recentNames(const std::string& rel);

  wire::FetchResult fLs(const wire::FetchQuery& q);
  wire::FetchResult fStat(const wire::FetchQuery& q);
  wire::FetchResult fRead(const wire::FetchQuery& q);
  wire::FetchResult fFind(const wire::FetchQuery& q);
  // The index search's paths under folder, and whether they are usable.
  std::pair<std::vector<std::string>, bool> spotlight(const std::string& folder, const std::string& q);
  // Walks folder for names holding lower; true when it stopped at its budget.
  bool walkFind(const std::string& folder, const std::string& lower, bool hidden,
                const std::function<void(const std::string&)>& add);
  wire::FetchResult fThumbs(const wire::FetchQuery& q);
  wire::FetchResult fImg(const wire::FetchQuery& q);
  wire::FetchResult fPdf(const wire::FetchQuery& q);
  // The cached picture of the file at p with its longer side and quality.
  std::expected<filePicture, wire::fetchErr> picture(const std::string& p, int64_t side, std::string_view quality);
  // A JPEG by sips of the open file fd named name, not rescaled when its known side px is below
  // side. The tool reads a private copy, alone in a folder of its own.
  std::expected<std::string, wire::fetchErr> sips(int fd, std::string_view name, int64_t side,
                                                  std::string_view quality, int64_t px);
  // A PNG by Quick Look of the open file fd named name, from a private copy as for sips.
  std::expected<std::string, wire::fetchErr> quicklook(int fd, std::string_view name, int64_t size);
  // The page count of the PDF at path, asked once per modification time; 0 when unknown.
  int64_t pdfPages(const std::string& path, const struct stat& info);
  // The private folder of the converters' outputs, made on first use; empty when it cannot be.
  std::string tmpDir();
  size_t cachedPictureBytes() { return thumbs_.size(); }
  // Thumbnail conversions waiting for a thread.
  size_t thumbsWaiting() { return pool_.waiting(); }
  wire::FetchResult fNew(const std::string& body);
  wire::FetchResult fSave(const std::string& body);
  wire::FetchResult fUndo(const std::string& body);
  std::optional<lsListing> readDir(const openedPath& folder, bool hidden, std::string_view sort, bool reverse);
  // The head of a recent file as the file atom shows it.
  std::string readHead(const std::string& path);

  const std::string project;
  const std::string Root;
  const std::string Probe;

 private:
  FilesDriver(filesInit r, const std::string& probe, filesOptions&& o);
  std::vector<std::string> recent();
  void trim(size_t n);
  std::vector<capture::Atom> build();
  void note(const std::string& p, base::SysTime now);
  void admit(const std::string& f, int64_t mtimeNs);

  base::Clock& clock_;
  changeFeed changes_;
  programRunner index_;
  std::mutex mu;
  std::map<std::string, int64_t> seen;  // path -> modification time, ns since the epoch
  std::string cur;
  std::optional<base::SteadyTime> lastPoll;
  std::optional<std::vector<capture::Atom>> atoms;
  bool dirty = false;
  std::string fsErr;
  fileFences fences_;
  lsCache lists;
  kidCache kids;
  undoBook undos;
  pathLocks writes_;
  programRunner tools_;
  byteLRU thumbs_{kPictureCacheBytes};
  std::mutex pagesMu_;
  std::map<std::string, int64_t> pages_;
  std::once_flag tmpOnce_;
  base::files::OwnedFolder tmp_;  // made on first use, removed with the source
  slotGate sem_{kConverterSlots};
  // picture's answer; when convert is false, none where it would run a converter.
  std::optional<std::expected<filePicture, wire::fetchErr>> picture(const std::string& p, int64_t side,
                                                                    std::string_view quality, bool convert);
  thumbPool pool_{kThumbWorkers};
};

// Lines of the file's first size bytes: line ends, and one more when the last byte is none.
int64_t countLines(int fd, int64_t size);

// The root and real folder of a folder text: "~" expanded against home, made absolute, and
// resolved (the absolute form when that fails).
std::pair<std::string, std::string> filesRoots(const std::string& dir, const std::string& home);
// The user's home folder, empty when it cannot be found.
std::string userHome();

}  // namespace sources
