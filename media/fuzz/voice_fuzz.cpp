// Fuzz target of what dictation reads from outside: the speech service's frames, and phone text
// through the hot-word filters and the corrections, the dialogue endpoint's events into the
// running transcript, and the data-channel events of Codex voice.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "media/voice_codec.h"
#include "media/voice_codex.h"
#include "media/voice_correct.h"
#include "media/voice_doubao.h"
#include "media/voice_terms.h"

namespace {

void fault(const char* what) {
  std::fprintf(stderr, "voice_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto m = media::parseDoubaoBigmodelResponse(in);
  if (m.resp.has_value() == m.err.has_value()) fault("a frame gave both or neither a response and an error");
  if (m.svc && m.err->text() != "ASR") fault("a service error is not ASR");
  if (m.resp && m.resp->Final && !m.resp->Definite) fault("a final answer is not definite");

  std::string text = base::utf8::toValid(in);
  std::vector<std::string> parts;
  for (auto w : base::utf8::fields(text)) parts.emplace_back(w);
  auto terms = media::sanitizeDoubaoTerms(parts, 24, true);
  for (const auto& t : terms)
    if (!media::isSafeDoubaoTerm(t)) fault("a kept term is not safe");
  (void)media::buildDoubaoBigmodelCorpus(media::staticTerms(), parts, {text});
  std::string fixed = media::postCorrectVoiceTranscript(text, parts, {text});
  if (!base::utf8::valid(fixed)) fault("a correction broke UTF-8");

  (void)media::codexPiece(in);
  (void)media::isDoubaoAudioDelta(in);
  // Lines as events "type item delta" applied in turn: the transcript is the items' best texts.
  media::seedTranscript tr;
  const char* types[] = {"conversation.item.input_audio_transcription.delta",
                         "conversation.item.input_audio_transcription.completed"};
  size_t i = 0;
  for (auto w : base::utf8::fields(text)) {
    std::string item(w.substr(0, 1));
    std::string v(w);
    auto [joined, applied] = tr.apply(types[i++ % 2], item, v, v);
    (void)applied;
    if (joined != tr.text()) fault("apply gave another text than the transcript");
  }
  return 0;
}
