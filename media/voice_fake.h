#pragma once
// A stand-in for the cloud speech service on loopback: the streaming recognition endpoint
// decodes and logs every client frame and answers from a script (result and error frames,
// plain or gzip, or a refused handshake); the dialogue endpoint only logs the connection.
// Used by the tests and by tools/fake-speech.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {
class IoThreads;
class HttpServer;
class Router;
}  // namespace base

namespace media {

struct FakeSpeechStep {
  enum Trigger { onRequest, onAudio, onLast } trigger = onLast;
  int n = 0;  // onAudio: after the n-th non-empty audio frame
  enum Kind { result, error, close } kind = result;
  bool gzip = false, definite = false, final = false;
  uint32_t code = 0;
  std::string text;
};

// One step a line; '#' starts a comment:
//   key <key>            the key the service accepts (others: 401)
//   refuse <status>      every handshake is refused with this status
//   on request|last|audio <n>  result [gzip] [definite] [final] <text>
//   on …  error [gzip] <code> <message>
//   on …  close
// One event of the dialogue endpoint, sent after the n-th audio message (0: right after
// session.created).
struct FakeDialogueStep {
  int n = 0;
  enum Kind { delta, completed, error, failed, noise } kind = delta;
  std::string item, text;
};

struct FakeSpeechScript {
  std::string key;
  int refuse = 0;
  std::vector<FakeSpeechStep> steps;
  bool dialogueNoCreate = false;  // answer the session request with an error event
  int dialogueRefuse = 0;         // refuse the dialogue endpoint's handshake with this status
  int asrRefuse = 0;              // refuse the recognition endpoint's handshake with this status
  std::vector<FakeDialogueStep> dialogue;
};
base::Result<FakeSpeechScript> parseFakeSpeechScript(std::string_view text);

class FakeSpeech {
 public:
  // logPath: also append each log line to this file.
  explicit FakeSpeech(FakeSpeechScript script, std::string logPath = {}, std::string listen = "127.0.0.1:0");
  ~FakeSpeech();
  FakeSpeech(const FakeSpeech&) = delete;
  FakeSpeech& operator=(const FakeSpeech&) = delete;

  bool ok() const { return ok_; }
  std::string base() const;  // ws://127.0.0.1:<port>
  void setScript(FakeSpeechScript s);
  std::vector<std::string> log() const;
  std::vector<std::string> frames() const;  // every binary client message, raw
  std::string dialogueAudio() const;        // the dialogue endpoint's audio, decoded, in order
  // Waits until the log holds a line starting with prefix; the bound only catches a hang.
  bool waitLog(std::string_view prefix, int timeoutMs = 60000) const;

  struct State;

 private:
  std::shared_ptr<State> st_;
  std::unique_ptr<base::Router> mux_;
  std::unique_ptr<base::IoThreads> io_;
  std::unique_ptr<base::HttpServer> server_;
  bool ok_ = false;
};

// A result frame as the service sends it (with a sequence number), and an error frame.
std::string fakeSpeechResult(const FakeSpeechStep& s, uint32_t seq);
std::string fakeSpeechError(const FakeSpeechStep& s);

}  // namespace media
