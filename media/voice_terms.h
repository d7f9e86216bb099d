#pragma once
// The hint sent with a streaming recognition: hot words and a few context sentences built from
// the built-in names, the phone's context terms and recent dialog lines, after privacy filters
// that drop links, addresses, credentials, identifiers and opaque tokens.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace media {

constexpr size_t kVoiceWorkspaceTermsMax = 24;
constexpr size_t kVoiceHotwordsMax = 120;
constexpr size_t kVoiceCorpusDialogMax = 6;
constexpr size_t kVoiceCorpusDialogChars = 120;
constexpr size_t kVoiceCorpusChars = 1400;
constexpr size_t kVoiceWorkspaceLineChars = 180;
constexpr size_t kVoiceTermCharsMin = 2;
constexpr size_t kVoiceTermCharsMax = 40;

// The built-in hot words, in order.
const std::vector<std::string>& staticTerms();

std::string collapseDoubaoSpaces(std::string_view text);
bool hasUnsafeRawDoubaoSignal(std::string_view text);
bool looksOpaqueDoubaoToken(std::string_view text);
bool isSafeDoubaoTerm(std::string_view text);
std::vector<std::string> extractDoubaoCandidates(std::string_view text, bool pathMode);
std::vector<std::string> sanitizeDoubaoTerms(const std::vector<std::string>& list, size_t max, bool pathMode);
std::string truncateDoubaoRunes(std::string_view text, size_t n);
std::vector<std::string> sanitizeDoubaoDialogContext(const std::vector<std::string>& list, size_t max,
                                                     size_t maxChars);

struct doubaoBigmodelCorpus {
  std::string Context;  // a JSON document: context_type, hotwords, context_data
};
std::optional<doubaoBigmodelCorpus> buildDoubaoBigmodelCorpus(const std::vector<std::string>& staticTerms,
                                                              const std::vector<std::string>& contextTerms,
                                                              const std::vector<std::string>& dialog);

}  // namespace media
