#pragma once
// The chat actions: a reply, a queued message, send now, a stop and a question answer from
// the phone. Each acts only on the composer and controls the phone saw; a refusal says that
// nothing was sent.
#include <optional>
#include <string>
#include <string_view>

#include "agent/executor.h"
#include "base/error.h"
#include "capture/atom.h"

namespace capture {
class AXDriver;
}

namespace apps {

// Empty when the text may be written into the draft: not blank, no NUL, within the draft's
// limit in code points.
std::string validateDraftText(const capture::Atom* draft, std::string_view text);
// The detail sentence of a failed composer write.
std::string composerFailure(const base::Error& e);
// The conversation no longer shows the enabled stop control that shared the draft's context.
bool stopObserved(const agent::atomMap& before, const agent::atomMap& after);
// The editor a press submits: -1 without "consumes", else its node index or the moved error.
base::Result<int> submitEditor(const capture::AXDriver& d, const capture::Atom& atom, int chatRoot);

// What the preparations give back: the fresh atoms and the control to press, or a detail.
struct prepared {
  agent::atomMap atoms;
  capture::Atom button;
  std::string detail;  // empty on success
};

// The steps below run in the job's task under its app lock.
// Writes text into the draft's composer (one retry when the app rebuilt it); empty on success.
std::string writeDraftGuarded(agent::jobRun& r, const capture::Atom& draft, const std::string& text,
                              base::SysTime deadline);
prepared prepareReply(agent::jobRun& r, const capture::Atom& atom);
prepared prepareQueueSubmit(agent::jobRun& r, const capture::Atom& atom);
prepared prepareAnswer(agent::jobRun& r, const capture::Atom& atom);
wire::JobResult executeSendNow(agent::jobRun& r, const capture::Atom& atom);

}  // namespace apps
