#pragma once
// The classifier: one accessibility tree of one app into atoms with stable names, and the
// share of visible content that went into them.
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capture/atom.h"
#include "capture/dump.h"
#include "capture/names.h"

namespace capture {

inline constexpr size_t kListMaxItems = 200;
inline constexpr size_t kAtomValueMaxChars = 2000;
inline constexpr size_t kRegionTextMaxChars = 16000;
inline constexpr size_t kRowTextMaxChars = 1000;

struct Classified {
  std::vector<Atom> atoms;
  int covered = 0;  // visible nodes with content that went into atoms
  int visible = 0;  // visible nodes with content
};

// The whole classification of a freshly linked dump; the namer keeps the names.
Classified ClassifyWith(Dump& dump, Namer& namer);

// Name parts made of digits only dropped ("inbox_12" -> "inbox"); unchanged when none remain.
std::string dropCounts(std::string_view name);

// Rows and sections (free functions of a node).
Node* heading(Node& n, int depth, bool includeHidden);
std::string header2(Node& n, bool includeHidden);
Node* firstHeading(Node& n);
bool headerOnly(Node& n);
bool speakerRow(Node& n);
bool onlyStatus(const Node& n);
bool prose(const Node& n);
bool hasPress(const Node& n);
struct Section {
  std::string title;
  std::vector<Node*> nodes;
};
Section section(Node& n);
std::pair<std::string, int> peekSection(Node& n);
// Items in order; a later item with the same group and text as an earlier one is dropped,
// and steps that repeat any earlier text.
std::vector<Item> dedupe(std::vector<Item> items);

// Conversation segments.
bool hasText(const Node& n);
// "left" or "right" of a turn's part within its container; empty when it cannot tell.
std::string side(const Node& n, const Node& c);
// A one- or two-character avatar initial of the head's text.
bool initialOf(std::string_view s, std::string_view head);
// A card button's label without the card's head ("Alice的主页" on "Alice": "主页").
std::string actName(std::string_view label, std::string_view head);
// A node at the end of a card's body that is laid out beside the next head.
bool leadsCard(const Node& last, const Node& head, const Node* current);
bool docSegments(const Node& c, const std::vector<const Node*>& heads);
void docLinks(const Node& n, const std::string& group, std::vector<Item>& links);

class classifier {
 public:
  classifier(Dump& dump, Namer& namer);
  Classified run();

  void visit(Node& n);
  // Appends an atom made from node and returns its position; -1 when a region text went into
  // the region's list.
  int add(std::string_view kind, Node& node, std::string_view nameText, std::string_view value,
          std::vector<Item> items);
  std::pair<std::string, std::string> name(std::string_view kind, const Node& node, std::string_view nameText);
  void settle();
  std::vector<Item> rows(const std::vector<Node*>& nodes, const std::string& group);
  std::vector<Item> message(Node& c, const Node* h);
  void segments(Node& c);
  // Actions that only one item offers become press atoms of their own.
  void singleActs(std::vector<Item>& items);
  void sectionLists(Node& c);
  void markOff();

  std::vector<Atom> atoms;

 private:
  struct record {
    std::string key;
    std::string wanted;
    std::vector<std::string> parts;
  };
  std::string nearOf(const Node& n) const { return n.near(windowTitles); }
  void flushRun(std::vector<Node*>& run);
  void listGroup(Node& n, const std::vector<Node*>& members);

  Dump& dump;
  Namer& namer;
  std::map<std::string, int> keyCount;
  record last;
  std::vector<record> records;
  std::map<std::string, int> regionLists;
  std::set<std::string, std::less<>> windowTitles;
  std::map<std::string, std::string> regionHeadings;
  std::vector<Item> sectionItems;
};

}  // namespace capture
