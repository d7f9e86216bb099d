#include "media/voice_fake.h"

#include <boost/asio/awaitable.hpp>

#include <charconv>
#include <condition_variable>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/digest.h"
#include "base/gzip.h"
#include "base/http_server.h"
#include "base/io.h"
#include "base/json.h"
#include "base/router.h"
#include "base/websocket.h"
#include "media/voice_codec.h"
#include "media/voice_doubao.h"

namespace media {

namespace asio = boost::asio;

struct FakeSpeech::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  FakeSpeechScript script;
  std::vector<std::string> log;
  std::vector<std::string> frames;
  std::string dialogueAudio;
  std::string logPath;

  void add(std::string line) {
    {
      std::lock_guard lk(mu);
      if (!logPath.empty()) {
        std::ofstream f(logPath, std::ios::app);
        f << line << "\n";
      }
      log.push_back(std::move(line));
    }
    cv.notify_all();
  }
  FakeSpeechScript current() const {
    std::lock_guard lk(mu);
    return script;
  }
};

namespace {

void putU32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}
uint32_t getU32(std::string_view s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}

bool uuid4(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    char c = s[i];
    if (dash != (c == '-')) return false;
    if (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return s[14] == '4' && (s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b');
}

// "frame <header hex> request <json>" / "audio <n> sha256:<12 hex>" / "last" / "bad …".
std::string describe(std::string_view f) {
  if (f.size() < 8) return "bad short " + base::hexEncode(f);
  std::string out = "frame " + base::hexEncode(f.substr(0, 8)) + " ";
  uint8_t type = static_cast<uint8_t>(f[1]) >> 4;
  bool last = (static_cast<uint8_t>(f[1]) & kBigmodelLastFlag) != 0;
  bool gz = (static_cast<uint8_t>(f[2]) & 0x0F) == 1;
  uint32_t n = getU32(f, 4);
  std::string_view payload = f.substr(8);
  if (payload.size() != n) return out + "bad size";
  std::string plain(payload);
  if (gz) {
    auto p = base::gunzip(payload, kBigmodelPayloadMaxBytes);
    if (!p) return out + "bad gzip";
    plain = *p;
  }
  if (type == kBigmodelFullRequest) return out + "request " + plain;
  if (type != kBigmodelAudioOnly) return out + "bad type";
  if (last) return out + (plain.empty() ? "last" : "last " + std::to_string(plain.size()));
  return out + "audio " + std::to_string(plain.size()) + " sha256:" + base::sha256Hex(plain).substr(0, 12);
}

asio::awaitable<void> hRecognition(std::shared_ptr<FakeSpeech::State> st, base::Request& req, base::ResponseWriter& w) {
  FakeSpeechScript script = st->current();
  std::string line = "connect asr resource=" + std::string(req.header("X-Api-Resource-Id")) +
                     " connect-id=" + (uuid4(req.header("X-Api-Connect-Id")) ? "uuid4" : "bad");
  bool keyOK = script.key.empty() || req.header("X-Api-Key") == script.key;
  int refuse = script.asrRefuse != 0 ? script.asrRefuse : script.refuse;
  if (refuse != 0 || !keyOK) {
    int status = refuse != 0 ? refuse : 401;
    st->add(line + " refused " + std::to_string(status));
    base::httpError(w, "refused", status);
    co_return;
  }
  st->add(line + " key ok");
  base::WebSocketOptions o;
  o.readLimit = kBigmodelPayloadMaxBytes + 16;
  auto ws = co_await base::acceptWebSocket(req, w, o);
  if (!ws) co_return;
  int audio = 0;
  uint32_t seq = 0;
  for (;;) {
    auto m = co_await (*ws)->read();
    if (!m) {
      st->add("closed");
      co_return;
    }
    if (!m->binary) {
      st->add("text " + m->data);
      continue;
    }
    {
      std::lock_guard lk(st->mu);
      st->frames.push_back(m->data);
    }
    std::string d = describe(m->data);
    st->add(d);
    FakeSpeechStep::Trigger t;
    int n = 0;
    if (d.find(" request ") != std::string::npos) {
      t = FakeSpeechStep::onRequest;
    } else if (d.find(" last") != std::string::npos) {
      t = FakeSpeechStep::onLast;
    } else if (d.find(" audio ") != std::string::npos) {
      t = FakeSpeechStep::onAudio;
      n = ++audio;
    } else {
      continue;
    }
    for (const auto& s : script.steps) {
      if (s.trigger != t || (t == FakeSpeechStep::onAudio && s.n != n)) continue;
      if (s.kind == FakeSpeechStep::close) {
        st->add("answer close");
        co_return;
      }
      std::string frame = s.kind == FakeSpeechStep::result ? fakeSpeechResult(s, ++seq) : fakeSpeechError(s);
      st->add(std::string("answer ") + (s.kind == FakeSpeechStep::result ? "result " : "error ") + s.text);
      if (!co_await (*ws)->write(std::move(frame), true)) co_return;
    }
  }
}

std::string dialogueEvent(const FakeDialogueStep& s) {
  switch (s.kind) {
    case FakeDialogueStep::delta:
      return base::json::encode(base::json::Object{
          {"type", "conversation.item.input_audio_transcription.delta"}, {"item_id", s.item}, {"delta", s.text}});
    case FakeDialogueStep::completed:
      return base::json::encode(base::json::Object{
          {"type", "conversation.item.input_audio_transcription.completed"}, {"item_id", s.item}, {"text", s.text}});
    case FakeDialogueStep::error:
      return base::json::encode(base::json::Object{{"type", "error"}, {"error", base::json::Object{{"message", s.text}}}});
    case FakeDialogueStep::failed:
      return base::json::encode(
          base::json::Object{{"type", "conversation.item.input_audio_transcription.failed"}, {"item_id", s.item}});
    case FakeDialogueStep::noise:
      return base::json::encode(
          base::json::Object{{"type", "response.audio.delta"}, {"delta", base::base64Encode(std::string(4800, '\x7f'))}});
  }
  return {};
}

asio::awaitable<void> hDialogue(std::shared_ptr<FakeSpeech::State> st, base::Request& req, base::ResponseWriter& w) {
  FakeSpeechScript script = st->current();
  bool keyOK = script.key.empty() || req.header("X-Api-Key") == script.key;
  int refuse = script.dialogueRefuse != 0 ? script.dialogueRefuse : script.refuse;
  if (refuse != 0 || !keyOK) {
    int status = refuse != 0 ? refuse : 401;
    st->add("connect dialogue refused " + std::to_string(status));
    base::httpError(w, "refused", status);
    co_return;
  }
  st->add("connect dialogue key ok");
  base::WebSocketOptions o;
  o.readLimit = 1 << 20;
  auto ws = co_await base::acceptWebSocket(req, w, o);
  if (!ws) co_return;
  auto first = co_await (*ws)->read();
  if (!first) {
    st->add("closed");
    co_return;
  }
  st->add(first->data == doubaoSessionCreate() ? "dialogue session.create ok" : "dialogue session.create bad " + first->data);
  if (script.dialogueNoCreate) {
    (void)co_await (*ws)->write(R"({"type":"error","error":{"message":"no session"}})", false);
    co_return;
  }
  if (!co_await (*ws)->write(R"({"type":"session.created","session":{"id":"fake"}})", false)) co_return;
  auto answer = [&](int n) -> asio::awaitable<bool> {
    for (const auto& s : script.dialogue) {
      if (s.n != n) continue;
      st->add("dialogue answer " + std::to_string(n) + " " + s.text);
      if (!co_await (*ws)->write(dialogueEvent(s), false)) co_return false;
    }
    co_return true;
  };
  if (!co_await answer(0)) co_return;
  int frames = 0;
  for (;;) {
    auto m = co_await (*ws)->read();
    if (!m) break;
    auto v = base::json::parse(m->data);
    if (!v || !v->is_object()) {
      st->add("dialogue bad message");
      continue;
    }
    const auto& ev = v->as_object();
    if (base::json::getString(ev, "type").value_or("") != "input_audio_buffer.append") continue;
    auto pcm = base::base64Decode(base::json::getString(ev, "audio").value_or(""));
    if (!pcm || pcm->size() != kDoubaoFrameBytes || m->data != doubaoAudioMessage(*pcm)) {
      st->add("dialogue bad audio");
      continue;
    }
    {
      std::lock_guard lk(st->mu);
      st->dialogueAudio += *pcm;
    }
    if (!co_await answer(++frames)) break;
  }
  st->add("dialogue closed frames=" + std::to_string(frames));
}

}  // namespace

std::string fakeSpeechResult(const FakeSpeechStep& s, uint32_t seq) {
  base::json::Object utt{{"text", s.text}, {"definite", s.definite || s.final}};
  base::json::Object result{{"text", s.text}, {"utterances", base::json::Array{utt}}};
  std::string payload = base::json::encode(base::json::Object{{"result", std::move(result)}});
  if (s.gzip) payload = base::gzip(payload);
  std::string f;
  f.push_back(0x11);
  f.push_back(static_cast<char>((kBigmodelFullResponse << 4) | 0b0001 | (s.final ? kBigmodelLastFlag : 0)));
  f.push_back(static_cast<char>(0x10 | (s.gzip ? 1 : 0)));
  f.push_back(0);
  putU32(f, seq);
  putU32(f, static_cast<uint32_t>(payload.size()));
  return f + payload;
}

std::string fakeSpeechError(const FakeSpeechStep& s) {
  std::string msg = s.gzip ? base::gzip(s.text) : s.text;
  std::string f;
  f.push_back(0x11);
  f.push_back(static_cast<char>(kBigmodelErrorFrame << 4));
  f.push_back(static_cast<char>(0x10 | (s.gzip ? 1 : 0)));
  f.push_back(0);
  putU32(f, s.code);
  putU32(f, static_cast<uint32_t>(msg.size()));
  return f + msg;
}

base::Result<FakeSpeechScript> parseFakeSpeechScript(std::string_view text) {
  FakeSpeechScript out;
  std::istringstream in{std::string(text)};
  std::string line;
  int no = 0;
  while (std::getline(in, line)) {
    ++no;
    if (auto h = line.find('#'); h != std::string::npos) line.resize(h);
    std::istringstream ws(line);
    std::string word;
    if (!(ws >> word)) continue;
    auto bad = [&] { return base::fail("script line " + std::to_string(no) + ": " + line); };
    auto rest = [&ws] {
      std::string r;
      std::getline(ws, r);
      size_t a = r.find_first_not_of(' ');
      return a == std::string::npos ? std::string() : r.substr(a);
    };
    if (word == "key") {
      out.key = rest();
      continue;
    }
    if (word == "refuse") {
      if (!(ws >> out.refuse)) return bad();
      continue;
    }
    if (word == "asr") {
      std::string what;
      ws >> what;
      if (what != "refuse" || !(ws >> out.asrRefuse)) return bad();
      continue;
    }
    if (word == "dialogue") {
      std::string what;
      ws >> what;
      if (what == "refuse") {
        if (!(ws >> out.dialogueRefuse)) return bad();
        continue;
      }
      if (what == "nocreate") {
        out.dialogueNoCreate = true;
        continue;
      }
      FakeDialogueStep d;
      auto [end, ec] = std::from_chars(what.data(), what.data() + what.size(), d.n);
      if (ec != std::errc() || end != what.data() + what.size()) return bad();
      std::string kind;
      ws >> kind;
      if (kind == "delta" || kind == "completed") {
        d.kind = kind == "delta" ? FakeDialogueStep::delta : FakeDialogueStep::completed;
        if (!(ws >> d.item)) return bad();
        d.text = rest();
      } else if (kind == "error") {
        d.kind = FakeDialogueStep::error;
        d.text = rest();
      } else if (kind == "failed") {
        d.kind = FakeDialogueStep::failed;
        if (!(ws >> d.item)) return bad();
      } else if (kind == "noise") {
        d.kind = FakeDialogueStep::noise;
      } else {
        return bad();
      }
      out.dialogue.push_back(std::move(d));
      continue;
    }
    if (word != "on") return bad();
    FakeSpeechStep s;
    std::string trig;
    ws >> trig;
    if (trig == "request") {
      s.trigger = FakeSpeechStep::onRequest;
    } else if (trig == "last") {
      s.trigger = FakeSpeechStep::onLast;
    } else if (trig == "audio") {
      s.trigger = FakeSpeechStep::onAudio;
      if (!(ws >> s.n)) return bad();
    } else {
      return bad();
    }
    std::string kind;
    ws >> kind;
    if (kind == "close") {
      s.kind = FakeSpeechStep::close;
    } else if (kind == "result" || kind == "error") {
      s.kind = kind == "result" ? FakeSpeechStep::result : FakeSpeechStep::error;
      for (;;) {
        auto at = ws.tellg();
        std::string flag;
        if (!(ws >> flag)) break;
        if (flag == "gzip") {
          s.gzip = true;
        } else if (flag == "definite" && s.kind == FakeSpeechStep::result) {
          s.definite = true;
        } else if (flag == "final" && s.kind == FakeSpeechStep::result) {
          s.final = true;
        } else {
          ws.clear();
          ws.seekg(at);
          break;
        }
      }
      if (s.kind == FakeSpeechStep::error && !(ws >> s.code)) return bad();
      s.text = rest();
    } else {
      return bad();
    }
    out.steps.push_back(std::move(s));
  }
  return out;
}

FakeSpeech::FakeSpeech(FakeSpeechScript script, std::string logPath, std::string listen)
    : st_(std::make_shared<State>()), mux_(std::make_unique<base::Router>()) {
  st_->script = std::move(script);
  st_->logPath = std::move(logPath);
  auto st = st_;
  mux_->handle(std::string("GET ") + std::string(kDoubaoAsrPath),
               [st](base::Request& req, base::ResponseWriter& w) { return hRecognition(st, req, w); });
  mux_->handle(std::string("GET ") + std::string(kDoubaoDialoguePath),
               [st](base::Request& req, base::ResponseWriter& w) { return hDialogue(st, req, w); });
  io_ = std::make_unique<base::IoThreads>(1);
  server_ = std::make_unique<base::HttpServer>(*io_, mux_->handler());
  ok_ = server_->listen(listen).has_value();
}

FakeSpeech::~FakeSpeech() {
  server_->stop();
  io_->stop();
}

std::string FakeSpeech::base() const { return "ws://127.0.0.1:" + std::to_string(server_->port()); }

void FakeSpeech::setScript(FakeSpeechScript s) {
  std::lock_guard lk(st_->mu);
  st_->script = std::move(s);
}

std::vector<std::string> FakeSpeech::log() const {
  std::lock_guard lk(st_->mu);
  return st_->log;
}

std::string FakeSpeech::dialogueAudio() const {
  std::lock_guard lk(st_->mu);
  return st_->dialogueAudio;
}

std::vector<std::string> FakeSpeech::frames() const {
  std::lock_guard lk(st_->mu);
  return st_->frames;
}

bool FakeSpeech::waitLog(std::string_view prefix, int timeoutMs) const {
  std::unique_lock lk(st_->mu);
  return st_->cv.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] {
    for (const auto& l : st_->log)
      if (l.starts_with(prefix)) return true;
    return false;
  });
}

}  // namespace media
