#pragma once
// Pictures of the shared folder's files: which files have one, the sides of plain images read
// from their headers, the picture cache, the gate of the converter processes and the threads
// that make thumbnails.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace sources {

inline constexpr size_t kThumbsMax = 48;
inline constexpr int64_t kThumbSideMin = 48, kThumbSideMax = 800, kThumbSideDefault = 180;
inline constexpr int64_t kImgSideMax = 4096, kImgSideConverted = 2560;
inline constexpr int64_t kPdfSideMin = 200, kPdfSideMax = 2400, kPdfSideDefault = 1400;
inline constexpr int64_t kOwnBytesAnySide = 20971520;
inline constexpr int64_t kOwnBytesSmall = 307200;
inline constexpr int64_t kOwnBytesFitting = 1572864;
inline constexpr size_t kPictureCacheBytes = 33554432;
inline constexpr int kConverterSlots = 3;
// Threads of a source's thumbnail conversions: a conversion needs a slot anyway.
inline constexpr int kThumbWorkers = kConverterSlots;
// The longest file a converter is given a private copy of; a longer one has no picture.
inline constexpr int64_t kPreviewCopyMaxBytes = 268435456;
inline constexpr auto kSipsLimit = std::chrono::seconds(15);
inline constexpr auto kQuickLookLimit = std::chrono::seconds(10);
inline constexpr auto kMdlsLimit = std::chrono::seconds(2);
inline constexpr size_t kToolOutMax = 4096;
inline constexpr size_t kPictureReadMax = 67108864;

inline constexpr std::string_view kThumbQuality = "62";
inline constexpr std::string_view kImgQuality = "80";
inline constexpr std::string_view kPdfQuality = "40";

// "image", "pdf", "ql" (a quick-look kind) or empty, by the name's extension.
std::string previewKind(std::string_view name);
// The type a plain image is sent with unconverted, by extension; empty for other kinds.
std::string_view plainImageType(std::string_view ext);
// The longer side of a GIF, JPEG or PNG (by the extension of name) from the header read through
// fd; 0 for other kinds or a header that does not decode.
int64_t pixelsOf(int fd, std::string_view name);
// Whether img sends the file's own bytes: a plain image kind, asked side w (0 for any), the
// file's size and its longer side (0 when unknown).
bool sendsOwnBytes(std::string_view ext, int64_t w, int64_t size, int64_t px);

// Least recently used pictures up to max bytes; a picture over a quarter of max is not kept.
class byteLRU {
 public:
  explicit byteLRU(size_t max) : max_(max) {}
  // The bytes and type under key, now the most recently used.
  std::optional<std::pair<std::string, std::string>> get(const std::string& key);
  void put(const std::string& key, std::string bytes, std::string type);
  size_t size();

 private:
  struct ent {
    std::string b, t;
    uint64_t used = 0;
  };
  std::mutex mu_;
  const size_t max_;
  size_t size_ = 0;
  uint64_t tick_ = 0;
  std::map<std::string, ent> m_;
};

// n slots; take waits while all are held, and fails once the gate is closed.
class slotGate {
 public:
  explicit slotGate(int n) : free_(n) {}
  bool take();
  void give();
  // Wakes every waiter; later takes fail at once.
  void close();
  // A slot held for one scope, when ok.
  class held {
   public:
    explicit held(slotGate& g) : g_(g), ok_(g_.take()) {}
    ~held() {
      if (ok_) g_.give();
    }
    held(const held&) = delete;
    held& operator=(const held&) = delete;
    bool ok() const { return ok_; }

   private:
    slotGate& g_;
    bool ok_;
  };

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;
  bool closed_ = false;
};

// The fixed set of threads that make a source's thumbnails, started on first use. Tasks wait
// by batch (one per thumbs answer), oldest first. Each task is called once: with true to do
// its work, or with false when it is let go (its batch dropped, or the pool closed).
class thumbPool {
 public:
  using task = std::function<void(bool run)>;
  explicit thumbPool(int workers) : workers_(workers) {}
  ~thumbPool() { close(); }
  thumbPool(const thumbPool&) = delete;
  thumbPool& operator=(const thumbPool&) = delete;

  // A new batch.
  uint64_t batch();
  // Queues fn under batch b; once the pool is closed fn is let go at once.
  void run(uint64_t b, task fn);
  // Lets go the tasks of b still waiting; those running finish.
  void drop(uint64_t b);
  // Lets go every waiting task, then joins the threads once their running tasks end.
  void close();
  size_t waiting();
  size_t threads();

 private:
  void work(std::stop_token st);

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::pair<uint64_t, task>> q_;
  std::vector<std::jthread> threads_;
  const int workers_;
  uint64_t next_ = 0;
  bool closed_ = false;
};

}  // namespace sources
