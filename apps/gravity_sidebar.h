#pragma once
// The Antigravity sidebar as thread rows: conversations, show-more buttons and collapsed
// projects, each with an identity that stays while the sidebar shows the same thing.
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "apps/gravity_hosts.h"
#include "capture/atom.h"
#include "capture/dump.h"

namespace capture {
class AXDriver;
}  // namespace capture

namespace apps {

// One reading of a sidebar: its rows and the tables the catalog merge extends.
struct GravitySidebarRead {
  std::vector<capture::Item> rows;
  std::map<std::string, size_t> rowByConv;   // conversation id -> row index
  std::map<std::string, int> uidCount;       // identity -> rows with it
  std::set<std::string> openProjects;        // projects that showed a link or show-more button
};

// What the adapter asks of its neighbours: the catalog merge and the visual context.
struct GravityVisualCtx {
  std::string convID, project, title, key;
  bool operator==(const GravityVisualCtx&) const = default;
};
class GravityServices {
 public:
  virtual ~GravityServices() = default;
  // Adds the conversations of the process's catalog that the sidebar does not show.
  virtual void mergeCatalog(capture::AXDriver& d, const capture::Node& host, GravitySidebarRead& read);
  // The stand-in only records the context.
  virtual void setActiveVisualCtx(capture::AXDriver&, const GravityVisualCtx& ctx) { lastCtx = ctx; }
  GravityVisualCtx lastCtx;
};

// The rows of the host's sidebar; none without host or sidebar.
std::vector<capture::Item> gravitySidebarItemsFromNode(capture::AXDriver& d, const capture::Node* host,
                                                       const capture::Node* sidebar, GravityServices& services);
const capture::Node* gravityProjectHeadingButton(const capture::Node* heading, std::string_view project);
bool isGravityShowMoreLabel(std::string_view label);

struct GravityMatch {
  std::string convID, uid, group, text;
};
GravityMatch matchGravityPaneToSidebar(const std::vector<capture::Item>& rows, const std::vector<capture::Node>& nodes,
                                       const GravityPane& pane);

// The press of a collapsed-project or show-more row has taken effect.
bool gravitySidebarActionDone(const std::vector<capture::Atom>& before, const std::vector<capture::Atom>& after,
                              const capture::Item& pressed);

}  // namespace apps
