#pragma once
// Source words: each positional word of `orvik agent` and `orvik up` names one source.
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "capture/driver.h"
#include "capture/pack.h"

namespace cmd {

// What a word builds, by the first matching row of the vocabulary.
enum class wordKind { ccswitch, clash, grokweb, claude, files, dump, clashAt, term, video, bundle };

struct sourceWord {
  wordKind kind = wordKind::bundle;
  std::string arg;                   // the word's argument (bundle, folder, file, filter, address)
  std::vector<std::string> bundles;  // video
};

sourceWord parseWord(const std::string& word);

// The sources of the words, in word order, with the packs of the folder loaded once. A word
// whose source this build does not have yet fails with a sentence naming it. The grokweb word
// sets KELVANE_GROK_SAFARI=1 in the process environment: call this before any thread starts.
base::Result<std::vector<std::unique_ptr<capture::Driver>>> axDrivers(const std::vector<std::string>& words,
                                                                      const std::string& packsDir);

// The built-in pack of the grokweb word.
capture::Pack grokWebPack();

}  // namespace cmd
