#pragma once
// Atom stream pushes: the comparison of a scan with the last push of its app, the push text
// (written in wire/push.h's format), and the change lists.
#include <map>
#include <set>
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

// One scan's blocks in scan order, and the chunks of its list, pick and term atoms. An atom
// named in same has the block and chunks of the last push, which are not copied here.
struct scanBlocks {
  std::vector<std::string> order;
  blockMap blocks;
  chunkMap chunks;
  std::set<std::string> same;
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

// The atom is the one last held, written as at the last sync, and the last push holds that
// block (a source said it is the same as in its scan before): its entry moves to next and now
// names it same. False, and nothing moved, when last does not hold it.
bool keepBlock(scanBlocks& now, const std::string& name, atomCache& last, atomCache& next);

// After now was pushed: the pushed blocks and chunks become now's, the ones named same left in
// place.
void keepPushed(blockMap& blocks, chunkMap& chunks, scanBlocks&& now);

struct pushBuild {
  std::string text;
  diff changes;
};

// The push text of a scan against the last push (null when there was none). A whole push
// begins with @=<app> and carries every atom as a plain block. An atom named same in now is
// unchanged, its block read from old (which must hold it).
pushBuild buildPush(std::string_view app, const scanBlocks& now, const blockMap* old, const chunkMap* oldChunks,
                    bool whole);

}  // namespace agent
