#pragma once
// The interface of every agent source and every capability a source may declare, each its
// own interface found by type check. The agent asks a source for a behaviour through these,
// never by its app name.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "capture/atom.h"
#include "wire/fetch.h"

namespace capture {

struct Pack;  // capture/pack.h

// One source of atoms. The agent calls a source only under that source's per-app lock.
class Driver {
 public:
  virtual ~Driver() = default;
  // Performs one verb on one atom of the last scan.
  virtual base::Result<void> Act(const Atom& atom, const std::string& verb, const std::string& arg) = 0;
  // The app name: first segment of every atom address, key of the source's lock, wake
  // signal and pushed state; the same for the whole run.
  virtual std::string App() = 0;
  // Reads the source now and returns all its atoms.
  virtual base::Result<std::vector<Atom>> Scan() = 0;
};

// Fast: yes switches the agent to fast timing.
class Faster {
 public:
  virtual ~Faster() = default;
  virtual bool Fast() = 0;
};

// Budget: the probe work the next Scan may spend; 0 also allows a full scan.
class Budgeter {
 public:
  virtual ~Budgeter() = default;
  virtual void Budget(int64_t n) = 0;
};

// Refresh: the next scan is to be complete.
class Refresher {
 public:
  virtual ~Refresher() = default;
  virtual void Refresh() = 0;
};

// Fetcher: on-demand data that does not live in atoms.
class Fetcher {
 public:
  virtual ~Fetcher() = default;
  virtual wire::FetchResult Fetch(const std::string& op, const wire::FetchQuery& query, const std::string& body) = 0;
};

// The part of a job that the source looks at before acting.
struct JobAction {
  std::string Verb;
  std::string Arg;
  std::string Item;  // the item text the phone saw, empty when none
};

// stateLines: what a source adds to the state line the menu-bar application reads.
class stateLines {
 public:
  virtual ~stateLines() = default;
  // The source's own state word for atoms of a scan that did not fail, asked after the
  // generic unreadable cases; empty leaves the word to the generic rules.
  virtual std::string ownState(const std::map<std::string, Atom>& atoms) = 0;
  // Why the source cannot read (its panes, say); with a reason an empty source is unreadable.
  virtual std::string unreadableWhy() { return {}; }
  // The shared folder whose readability decides between "folder" and "missing".
  virtual std::optional<std::string> sharedFolder() { return std::nullopt; }
};

// ticketedInput: typed input checked against the input ticket the phone was given (the job's
// item) instead of a plain Act.
class ticketedInput {
 public:
  virtual ~ticketedInput() = default;
  // The verb goes through actInput.
  virtual bool takesTicket(const std::string& verb) = 0;
  virtual base::Result<void> actInput(const Atom& atom, const std::string& verb, const std::string& arg,
                                      const std::string& ticket) = 0;
};

// watcher: an atom whose action only changes what the source follows (a watched pane); the
// act itself confirms it.
class watcher {
 public:
  virtual ~watcher() = default;
  virtual bool isWatch(const std::string& name) = 0;
};

// projectBound: a source bound to the project folder the application shares. Without the
// project its status atom says reason=projectMissing.
class projectBound {
 public:
  virtual ~projectBound() = default;
  // The atom whose context attribute names the project; it is given this run's share id.
  // Empty for none.
  virtual std::string projectAtom() { return {}; }
  // Its fetches name the project they were made for; one made for another share is refused.
  virtual bool projectFetches() { return false; }
};

// sharedProject: the source shares a project folder, which the trigger catalog walks.
struct sharedFolderInfo {
  std::string Root;     // as configured, made absolute
  std::string real;     // Root with links resolved
  std::string project;  // its identity when the source was made
  std::string home;     // the home folder the source uses
  bool held = false;    // the folder still has that identity
};
// A file of the shared folder as its path rules opened it.
struct projectFile {
  std::string rel;      // the cleaned relative path
  std::string real;     // the resolved path
  bool secret = false;  // the secret-file rule matches it
  bool examined = false;  // its facts could be read
  bool dir = false;
  int64_t size = 0;
};
class sharedProject {
 public:
  virtual ~sharedProject() = default;
  virtual sharedFolderInfo sharedFolderNow() = 0;
  // The relative path through the folder's path rules; the refusal's text when they refuse.
  virtual std::expected<projectFile, std::string> openProjectFile(std::string_view) {
    return std::unexpected(std::string("打不开这个路径"));
  }
  // At most maxBytes of the opened file, read without following a link swapped in since.
  virtual base::Result<std::string> readProjectFile(const projectFile&, size_t) {
    return base::fail("打不开这个路径");
  }
};

// sameAtoms: a source that knows which atoms of its last scan are the same as in the scan
// before it (a terminal's history pages while lines are added), so that they are neither
// compared nor written again, and that can lend the atoms it keeps instead of copying them.
// Called under the app's lock.
class sameAtoms {
 public:
  virtual ~sameAtoms() = default;
  virtual bool sameAsScanBefore(const std::string& name) = 0;
  // The next Scan hands over the atoms the source keeps; scanDone gives them back by name, as
  // they were, before the scan after it. Ones not given back are built again.
  virtual void lendNextScan() = 0;
  virtual void scanDone(std::map<std::string, Atom>&& atoms) = 0;
};

// itemVersions: list items that carry control versions of their own (links on a page).
class itemVersions {
 public:
  virtual ~itemVersions() = default;
  // The item's version attribute is a control version to which the share id is added.
  virtual bool versionedItem(const Atom& atom, const Item& item) = 0;
};

// packViews: the plug-in pack the source matched, whose views the agent publishes. Asked
// under the app's lock.
class packViews {
 public:
  virtual ~packViews() = default;
  virtual const Pack* matchedPack() = 0;
};

// probeScans: a source read through the probe, whose scans the agent paces and forces.
class probeScans {
 public:
  virtual ~probeScans() = default;
  // The last scan saw the frame of the scan before, and that one was pushed.
  virtual bool unchangedSincePush() = 0;
  // Whether the last scan's atoms reached the relay.
  virtual void setPushed(bool pushed) = 0;
  // Probe work the last scan's budget put off.
  virtual int64_t deferredWork() = 0;
  // The next scan reads the whole tree.
  virtual void forceFullScan() = 0;
  // The tree is small enough to read whole again on a refresh.
  virtual bool smallTree() = 0;
  // Acting on the atom needs a whole scan first.
  virtual bool fullScanBefore(const std::string& name, const JobAction& job) = 0;
  // A set writes through the clipboard, so sets on such sources go one at a time.
  virtual bool setsThroughClipboard() = 0;
};

// answerReader: the source's answer field already holds the text.
class answerReader {
 public:
  virtual ~answerReader() = default;
  virtual bool matchesAnswer(const Atom& atom, std::string_view text) = 0;
};

// The capability of a source, or null when it lacks it.
template <class Capability>
Capability* capabilityOf(Driver& d) {
  return dynamic_cast<Capability*>(&d);
}

// The source has Fast and answers yes.
inline bool isFast(Driver& d) {
  Faster* f = capabilityOf<Faster>(d);
  return f && f->Fast();
}

// Budget with n when the source has it; nothing otherwise.
inline void setBudget(Driver& d, int64_t n) {
  if (Budgeter* b = capabilityOf<Budgeter>(d)) b->Budget(n);
}

}  // namespace capture
