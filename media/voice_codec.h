#pragma once
// The binary frames of the speech service's streaming recognition: client requests and audio,
// server responses and errors; the silent lead-in held before speech, the copy kept for a
// replay, and the loudness tests.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace media {

constexpr uint8_t kBigmodelFullRequest = 1;
constexpr uint8_t kBigmodelAudioOnly = 2;
constexpr uint8_t kBigmodelFullResponse = 9;
constexpr uint8_t kBigmodelErrorFrame = 15;
constexpr uint8_t kBigmodelLastFlag = 0b0010;
constexpr size_t kBigmodelPayloadMaxBytes = size_t{1} << 20;
constexpr size_t kPreRollDefaultBytes = 8320;
constexpr size_t kReplayMaxBytes = 262144;
constexpr uint32_t kBigmodelParamErrorCode = 45000001;
constexpr int64_t kBigmodelLoudMeanSquare = 4096;
constexpr size_t kDoubaoFrameBytes = 640;
constexpr int64_t kDoubaoLoudSquare = 122500;

std::string encodeDoubaoBigmodelPacket(uint8_t type, std::string_view payload, bool last, bool gzip);

// The full client request; corpus: the corpus JSON text, when there is one.
std::string doubaoBigmodelRequest(const std::optional<std::string>& corpus);

struct doubaoBigmodelResponse {
  std::string Text;
  bool Final = false;
  bool Definite = false;
};
struct doubaoBigmodelError {
  uint32_t Code = 0;
  std::string Detail;
  bool isParamError() const;
};
// One parse result: a response, or an error ("ASR" with svc set for a service error frame,
// "frame", a gzip or JSON error).
struct doubaoBigmodelMsg {
  std::optional<doubaoBigmodelResponse> resp;
  std::optional<base::Error> err;
  std::optional<doubaoBigmodelError> svc;
};
doubaoBigmodelMsg parseDoubaoBigmodelResponse(std::string_view frame);
base::Result<std::string> gunzipDoubaoBounded(std::string_view data, size_t limit);

class doubaoPCMPreRoll {
 public:
  explicit doubaoPCMPreRoll(size_t limit = 0) : limit_(limit == 0 ? kPreRollDefaultBytes : limit & ~size_t{1}) {}
  void push(std::string_view chunk);
  std::string drainWith(std::string_view chunk);
  void clear() { data_.clear(); }
  size_t size() const { return data_.size(); }

 private:
  std::string data_;
  size_t limit_;
};

struct doubaoPCMReplay {
  std::vector<std::string> chunks;
  size_t bytes = 0;
  bool closed = false;
  bool sawValid = false;
  void append(std::string_view chunk);
  void clear() {
    chunks.clear();
    bytes = 0;
  }
};

bool hasDoubaoBigmodelEnergy(std::string_view pcm);
// A 640-byte frame: every fourth of its samples.
bool hasDoubaoSpeechEnergy(std::string_view frame);

}  // namespace media
