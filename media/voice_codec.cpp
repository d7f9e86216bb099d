/*
 * Packs and unpacks the speech service's binary packets and provides the PCM buffers and loudness
 * tests used beside them. An outgoing packet is a four-byte header, a big-endian length and a body
 * that may be gzipped. An incoming frame passes header checks, a length that must match the bytes
 * left, a bounded inflate and JSON decoding; a failure at any step comes back inside the returned
 * message. The PCM code reads little-endian 16-bit samples and shares no state with the packet
 * code.
 */
#include "media/voice_codec.h"

#include "base/gzip.h"
#include "base/json.h"
#include "base/utf8.h"

namespace media {

namespace {

constexpr int kGzipDefaultLevel = 6;

void putU32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}
// The caller must have checked that four bytes exist at the offset. The cast to uint8_t keeps a
// byte of 0x80 or more from sign-extending over the higher bits; bytes 00 00 01 02 give 258.
uint32_t getU32(std::string_view s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}
int16_t sample(std::string_view pcm, size_t i) {
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint8_t>(pcm[2 * i])) |
                              static_cast<uint16_t>(static_cast<uint8_t>(pcm[2 * i + 1])) << 8);
}

base::Result<doubaoBigmodelResponse> decodeResponse(std::string_view payload, bool final) {
  auto v = base::json::parse(payload);
  if (!v) return base::fail(v.error());
  doubaoBigmodelResponse r;
  r.Final = final;
  if (!v->is_object()) return base::fail("json: cannot unmarshal into the response");
  const auto* res = base::json::find(v->as_object(), "result");
  size_t utterances = 0, definite = 0;
  std::string joined;
  // A missing or null result is no error and leaves the text empty; any other non-object value
  // fails.
  if (res && res->is_object()) {
    const auto& o = res->as_object();
    r.Text = base::json::getString(o, "text").value_or("");
    if (const auto* us = base::json::find(o, "utterances"); us && us->is_array()) {
      for (const auto& u : us->as_array()) {
        if (!u.is_object()) continue;
        ++utterances;
        joined += base::json::getString(u.as_object(), "text").value_or("");
        if (base::json::getBool(u.as_object(), "definite").value_or(false)) ++definite;
      }
    }
  } else if (res && !res->is_null()) {
    return base::fail("json: cannot unmarshal result");
  }
  if (r.Text.empty() && utterances > 0) r.Text = joined;
  // Without the final flag every counted utterance must be definite: two out of three gives false,
  // and so does an empty list.
  r.Definite = final || (utterances > 0 && definite == utterances);
  return r;
}

}  // namespace

std::string encodeDoubaoBigmodelPacket(uint8_t type, std::string_view payload, bool last, bool gzip) {
  std::string body = gzip ? base::gzip(payload, kGzipDefaultLevel) : std::string(payload);
  std::string out;
  out.reserve(8 + body.size());
  out.push_back(0x11);
  // The last audio packet, gzipped, starts 11 22 01 00; a plain full request that is not last
  // starts 11 10 10 00.
  out.push_back(static_cast<char>((type << 4) | (last ? kBigmodelLastFlag : 0)));
  uint8_t ser = type == kBigmodelFullRequest ? 1 : 0;
  out.push_back(static_cast<char>((ser << 4) | (gzip ? 1 : 0)));
  out.push_back(0);
  putU32(out, static_cast<uint32_t>(body.size()));
  out += body;
  return out;
}

std::string doubaoBigmodelRequest(const std::optional<std::string>& corpus) {
  namespace json = boost::json;
  json::object audio{{"bits", 16}, {"channel", 1}, {"codec", "raw"}, {"format", "pcm"}, {"rate", 16000}};
  json::object req;
  if (corpus) req["corpus"] = json::object{{"context", *corpus}};
  req["enable_ddc"] = true;
  req["enable_itn"] = true;
  req["enable_nonstream"] = true;
  req["enable_punc"] = true;
  req["model_name"] = "bigmodel";
  req["result_type"] = "full";
  req["show_utterances"] = true;
  req["vad_segment_duration"] = 2400;
  json::object all{{"audio", std::move(audio)}, {"request", std::move(req)}, {"user", json::object{{"uid", "kelvane-mac"}}}};
  return base::json::encode(all);
}

bool doubaoBigmodelError::isParamError() const {
  if (Code == kBigmodelParamErrorCode) return true;
  std::string d = base::utf8::lower(Detail);
  return d.find("corpus") != std::string::npos || d.find("context") != std::string::npos ||
         d.find("invalid") != std::string::npos;
}

base::Result<std::string> gunzipDoubaoBounded(std::string_view data, size_t limit) {
  auto r = base::gunzip(data, limit);
  // Passing the limit is reported as a bad frame, like a wrong length; other gzip errors go
  // through unchanged.
  if (!r && r.error().is(base::ErrorKind::tooLarge)) return base::fail("frame");
  return r;
}

doubaoBigmodelMsg parseDoubaoBigmodelResponse(std::string_view f) {
  doubaoBigmodelMsg m;
  if (f.size() < 4) {
    m.err = base::Error("frame");
    return m;
  }
  // A first byte of 0x11 gives a head of 4. Longer heads are skipped by their stated size.
  size_t head = static_cast<size_t>(static_cast<uint8_t>(f[0]) & 0x0F) * 4;
  if (head < 4 || f.size() < head) {
    m.err = base::Error("frame");
    return m;
  }
  uint8_t type = static_cast<uint8_t>(f[1]) >> 4;
  uint8_t flags = static_cast<uint8_t>(f[1]) & 0x0F;
  bool gz = (static_cast<uint8_t>(f[2]) & 0x0F) == 1;
  std::string_view rest = f.substr(head);
  if (type == kBigmodelErrorFrame) {
    doubaoBigmodelError e;
    // An error frame always yields svc, even when damaged: under eight bytes the code stays 0 and
    // the detail empty.
    if (rest.size() >= 8) {
      e.Code = getU32(rest, 0);
      uint32_t n = getU32(rest, 4);
      if (n <= kBigmodelPayloadMaxBytes && rest.size() - 8 == n) {
        std::string_view msg = rest.substr(8);
        // Inflated only up to the read limit; a message that will not inflate stays raw.
        auto plain = gz ? base::gunzip(msg, kBigmodelPayloadMaxBytes) : base::Result<std::string>(std::string(msg));
        e.Detail = plain ? *plain : std::string(msg);
      }
    }
    m.err = base::Error("ASR");
    m.svc = std::move(e);
    return m;
  }
  if (type != kBigmodelFullResponse) {
    m.err = base::Error("ASR");
    return m;
  }
  size_t at = 0;
  // Each of these flags puts a four-byte field before the length. With flags 0011 one field is
  // skipped, the length sits at offset 4 of rest, the payload at 8, and the response is final.
  if (flags & 0b0001) at += 4;
  if (flags & 0b0100) at += 4;
  if (rest.size() < at + 4) {
    m.err = base::Error("frame");
    return m;
  }
  uint32_t n = getU32(rest, at);
  at += 4;
  if (n > kBigmodelPayloadMaxBytes || rest.size() - at != n) {
    m.err = base::Error("frame");
    return m;
  }
  std::string_view payload = rest.substr(at);
  // Declared outside the if block because payload becomes a view into it and is read afterwards.
  std::string inflated;
  if (gz) {
    auto p = gunzipDoubaoBounded(payload, kBigmodelPayloadMaxBytes);
    if (!p) {
      m.err = p.error();
      return m;
    }
    inflated = std::move(*p);
    payload = inflated;
  }
  auto r = decodeResponse(payload, (flags & kBigmodelLastFlag) != 0);
  if (!r) {
    m.err = r.error();
    return m;
  }
  m.resp = std::move(*r);
  return m;
}

void doubaoPCMPreRoll::push(std::string_view chunk) {
  data_.append(chunk);
  if (data_.size() > limit_) {
    size_t drop = data_.size() - limit_;
    // Rounding up to even keeps the first remaining byte at the start of a sample: with a limit of
    // 8320, 8325 bytes lose 6, not 5, and 8319 stay.
    drop += drop & 1;
    data_.erase(0, std::min(drop, data_.size()));
  }
}

std::string doubaoPCMPreRoll::drainWith(std::string_view chunk) {
  std::string out = std::move(data_);
  out.append(chunk);
  data_.clear();
  return out;
}

void doubaoPCMReplay::append(std::string_view chunk) {
  // A chunk that would pass the cap is left out whole, never cut.
  if (sawValid || bytes + chunk.size() > kReplayMaxBytes) return;
  chunks.emplace_back(chunk);
  bytes += chunk.size();
}

bool hasDoubaoBigmodelEnergy(std::string_view pcm) {
  size_t n = pcm.size() / 2;
  if (n < 1) return false;
  int64_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += int64_t{sample(pcm, i)} * sample(pcm, i);
  // Scaling the threshold by n avoids a division. A steady amplitude of 64 squares to exactly 4096
  // and is not loud; 65 is.
  return sum > static_cast<int64_t>(n) * kBigmodelLoudMeanSquare;
}

bool hasDoubaoSpeechEnergy(std::string_view frame) {
  size_t n = frame.size() / 2;
  int64_t sum = 0;
  size_t counted = 0;
  // A 640-byte frame holds 320 samples, of which 80 are summed. They must reach 80 * 122500 =
  // 9800000, which a steady amplitude of 350 just does.
  for (size_t i = 0; i < n; i += 4, ++counted) sum += int64_t{sample(frame, i)} * sample(frame, i);
  return sum >= static_cast<int64_t>(counted) * kDoubaoLoudSquare;
}

}  // namespace media
