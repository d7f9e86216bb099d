#pragma once
// Post-correction of a dictated transcript: known mishearings of product and technology names
// become their canonical spelling, some only when the conversation is about a matching topic,
// and distinctive terms the phone sent as context are re-cased. A negated word is never touched,
// and pattern corrections never cut into a longer ASCII word.
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace media {

constexpr size_t kVoiceCanonicalTermsMax = 32;
constexpr size_t kVoiceNegationLookBackBytes = 48;

std::string postCorrectVoiceTranscript(std::string_view text, const std::vector<std::string>& contextTerms,
                                       const std::vector<std::string>& dialogLines);

std::set<std::string> extractVoiceContrastProtected(std::string_view text);
bool isVoiceContrastNegated(std::string_view text, size_t position, std::string_view matched,
                            const std::set<std::string>& protectedWords);
bool isVoiceASCIIWordByte(unsigned char b);
std::string replaceVoiceASCIIBounded(std::string_view text, const re2::RE2& pattern, std::string_view replacement,
                                     const std::set<std::string>& protectedWords);
std::string replaceVoiceLiteral(std::string_view text, std::string_view literal, std::string_view replacement,
                                const std::set<std::string>& protectedWords);
bool isDistinctiveCanonicalTerm(std::string_view term);
std::vector<std::string> collectVoiceCanonicalTerms(const std::vector<std::string>& contextTerms,
                                                    const std::vector<std::string>& dialogLines);

}  // namespace media
