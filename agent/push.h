#pragma once
// Atom stream pushes: the comparison of a scan with the last push of its app, the push text
// (written in wire/push.h's format), and the change lists.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "capture/atom.h"

namespace agent {

// The change lists of one comparison.
struct diff {
  std::vector<std::string> changed;   // in both, block differs
  std::vector<std::string> appeared;  // new, in scan order
  std::vector<std::string> gone;      // missing now, sorted by bytes
  bool empty() const { return changed.empty() && appeared.empty() && gone.empty(); }
  bool operator==(const diff&) const = default;
};

// a's names in order, then b's names that the list does not hold yet.
diff merge(const diff& a, const diff& b);

using blockMap = std::map<std::string, std::string>;               // atom name -> block
using chunkMap = std::map<std::string, std::vector<std::string>>;  // atom name -> item chunks

// One scan's blocks in scan order, and the chunks of its list, pick and term atoms.
struct scanBlocks {
  std::vector<std::string> order;
  blockMap blocks;
  chunkMap chunks;
};

// The atoms of the last scan as written, by name: an atom whose written fields did not change
// is not written again (a terminal's history pages stay the same while a line is added).
struct encodedAtom {
  capture::Atom atom;
  std::string block;
  std::vector<std::string> chunks;
};
using atomCache = std::map<std::string, encodedAtom>;

// Adds the atom's block, and its item chunks when list is set, to now: taken from last when the
// atom was written the same, else written. The entry moves to next.
void addBlock(scanBlocks& now, std::string_view app, capture::Atom atom, bool list, atomCache& last,
              atomCache& next);

struct pushBuild {
  std::string text;
  diff changes;
};

// The push text of a scan against the last push (null when there was none). A whole push
// begins with @=<app> and carries every atom as a plain block.
pushBuild buildPush(std::string_view app, const scanBlocks& now, const blockMap* old, const chunkMap* oldChunks,
                    bool whole);

}  // namespace agent
