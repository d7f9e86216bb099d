/*
 * Cuts a laid-out block into visual lines, turns a line into an item, and recognises landmark
 * regions titled by their first row. panelLines gathers leaves in tree order with panelVisit,
 * groups them by vertical overlap and then decides whether the block counts as a panel.
 * panelLine::item picks one main control for the line and offers the others as named actions.
 * Leaves keep plain pointers into the tree, so the nodes must outlive the lines. regionSection
 * works apart from this and relies on headerRow to accept the first row.
 */
#include "capture/panels.h"

#include <algorithm>

#include "base/utf8.h"
#include "capture/actions.h"
#include "capture/predicates.h"

namespace capture {

namespace {

constexpr size_t kPanelLeafTexts = 8;
constexpr size_t kPanelActTexts = 12;
constexpr size_t kPanelActMaxChars = 24;
constexpr size_t kPanelMinLines = 2;
constexpr size_t kPanelMinControlLines = 2;
constexpr size_t kPanelMinTextLines = 4;
constexpr double kPanelMinTextHeight = 100;
constexpr double kPanelJoinOverlap = 0.5;
constexpr double kPanelTightGap = 2;
constexpr double kPanelBlankGap = 6;

// A frame is x, y, width, height. panelLeaf and panelLines index it without a check, so this test
// has to come first.
bool panelFramed(const Node& n) { return n.Frame.size() == 4; }

// Bytes of multi-byte UTF-8 characters fall outside these ranges, so Chinese text, for example,
// does not count as alphanumeric.
bool panelAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool panelHasDigit(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Needs a framed node. For a control, text is what the line shows and name is what an action is
// called; they differ when the inner texts say more than the label.
leaf panelLeaf(const Node& m, std::string label, bool press) {
  leaf l;
  l.n = &m;
  if (press) {
    l.text = innerTexts(m);
    if (l.text.empty()) l.text = label;
  } else {
    l.text = label;
  }
  // The label is moved only here, after the branches above have copied from it.
  l.name = std::move(label);
  l.press = press;
  l.x0 = m.Frame[0];
  l.x1 = m.Frame[0] + m.Frame[2];
  l.y0 = m.Frame[1];
  l.y1 = m.Frame[1] + m.Frame[3];
  return l;
}

// Adds a control or text as one leaf and does not go below it, so its inner texts are not counted
// a second time.
void panelVisit(const Node& m, std::vector<leaf>& out) {
  if (m.used || !panelFramed(m) || m.hidden()) return;
  if (m.pressable()) {
    std::string label = m.label();
    if (label.empty()) {
      // A press without a label gives its place to the press that firstPress finds; the return
      // then drops the rest of this subtree.
      const Node* p = m.firstPress(true);
      if (p && p != &m && panelFramed(*p) && !p->hidden()) {
        out.push_back(panelLeaf(*p, p->label(), true));
        return;
      }
    }
    if (label.empty() && m.leafLike()) {
      std::vector<std::string> ts;
      m.texts(kPanelLeafTexts, ts);
      for (const std::string& t : ts) {
        if (!label.empty()) label += ' ';
        label += t;
      }
    }
    // A press that fails this test, such as a labelled container with no press role that is not
    // leaf-like, is not taken whole. The walk goes on below and breaks it into its parts.
    if (!label.empty() && (pressRoles.has(m.Role) || m.leafLike())) {
      out.push_back(panelLeaf(m, std::move(label), true));
      return;
    }
  }
  if (textRoles.has(m.Role)) {
    std::string t = collapseSpaces(m.text());
    if (!t.empty()) out.push_back(panelLeaf(m, std::move(t), false));
    return;
  }
  for (const Node* k : m.kids) panelVisit(*k, out);
}

void panelInner(const Node& n, const Node& control, std::vector<std::string>& found) {
  if (n.hidden()) return;
  // The control itself is exempt, so one that has a text role is still searched for the texts
  // inside it.
  if (&n != &control && textRoles.has(n.Role)) {
    std::string t = collapseSpaces(n.text());
    if (!t.empty() && !has(found, t)) found.push_back(std::move(t));
    return;
  }
  for (const Node* k : n.kids) panelInner(*k, control, found);
}

// Walks a header row: a press labelled title is needed, any other text refuses.
bool panelHeaderWalk(const Node& n, std::string_view title, bool& found) {
  // True means only "no objection"; whether the title was seen is reported through found.
  if (n.hidden()) return true;
  // A control with another label does not refuse the row, and the texts inside it are not
  // compared.
  if (n.pressable()) {
    if (collapseSpaces(n.label()) == title) found = true;
    return true;
  }
  if (textRoles.has(n.Role)) {
    std::string t = n.text();
    if (!t.empty() && t != title) return false;
  }
  for (const Node* k : n.kids)
    if (!panelHeaderWalk(*k, title, found)) return false;
  return true;
}

bool panelUnusedVisible(const Node& n) { return !n.used && !n.hidden(); }

}  // namespace

std::string innerTexts(const Node& control) {
  std::vector<std::string> found;
  panelInner(control, control, found);
  std::string out;
  for (const std::string& t : found) {
    if (!out.empty()) out += " \xC2\xB7 ";
    out += t;
  }
  return out;
}

std::optional<std::vector<panelLine>> panelLines(const Node& p) {
  if (p.pressable() || !panelFramed(p)) return std::nullopt;
  std::vector<leaf> leaves;
  for (const Node* k : p.kids) panelVisit(*k, leaves);
  std::vector<panelLine> lines;
  for (leaf& l : leaves) {
    panelLine* joined = nullptr;
    for (panelLine& line : lines) {
      // A leaf joins the first line it shares at least half of the smaller height with. With a
      // line at 0-20, a leaf at 8-28 overlaps by 12 and joins; one at 12-32 overlaps by 8, less
      // than 10, and starts a new line. The test for more than zero keeps out leaves without
      // height, whose threshold would be 0.
      double overlap = std::min(line.y1, l.y1) - std::max(line.y0, l.y0);
      double smaller = std::min(line.y1 - line.y0, l.y1 - l.y0);
      if (overlap > 0 && overlap >= kPanelJoinOverlap * smaller) {
        joined = &line;
        break;
      }
    }
    if (joined) {
      // The line grows with each leaf, so later leaves are measured against the wider band.
      joined->y0 = std::min(joined->y0, l.y0);
      joined->y1 = std::max(joined->y1, l.y1);
      joined->leaves.push_back(std::move(l));
    } else {
      panelLine line;
      line.y0 = l.y0;
      line.y1 = l.y1;
      line.leaves.push_back(std::move(l));
      lines.push_back(std::move(line));
    }
  }
  // Only the lines are sorted. The leaves inside a line stay in tree order, which is the order
  // item reads them in.
  std::stable_sort(lines.begin(), lines.end(), [](const panelLine& a, const panelLine& b) { return a.y0 < b.y0; });
  if (lines.size() < kPanelMinLines) return std::nullopt;
  size_t withControl = std::count_if(lines.begin(), lines.end(), [](const panelLine& line) {
    return std::any_of(line.leaves.begin(), line.leaves.end(), [](const leaf& l) { return l.press; });
  });
  // Blocks with fewer than two control lines need at least four lines and a frame at least 100
  // high.
  bool tall = lines.size() >= kPanelMinTextLines && p.Frame[3] >= kPanelMinTextHeight;
  if (withControl < kPanelMinControlLines && !tall) return std::nullopt;
  return lines;
}

Item panelLine::item(std::string_view group) const {
  const leaf* main = nullptr;
  for (const leaf& l : leaves) {
    if (!l.press) continue;
    if (!main) {
      main = &l;
      continue;
    }
    // An enabled control beats a disabled one; between equals the wider wins, and on a tie the
    // earlier one stays.
    bool on = !l.n->Disabled, mainOn = !main->n->Disabled;
    if ((on && !mainOn) || (on == mainOn && l.x1 - l.x0 > main->x1 - main->x0)) main = &l;
  }
  std::string text;
  std::vector<std::string> gathered;
  const leaf* prev = nullptr;
  for (const leaf& l : leaves) {
    // Skipped controls do not move prev, so the next gap is measured from the last leaf that was
    // shown.
    if (l.press && &l != main) continue;
    if (prev) {
      double gap = l.x0 - prev->x1;
      // Pieces this close are run together, with a blank only between two ASCII letters or digits:
      // "abc" and "def" stay two words, while "价格" and "¥3" become one.
      if (gap < kPanelTightGap) {
        if (!prev->text.empty() && !l.text.empty() && panelAsciiAlnum(prev->text.back()) &&
            panelAsciiAlnum(l.text.front()))
          text += ' ';
      } else if (gap <= kPanelBlankGap) {
        text += ' ';
      } else {
        text += " \xC2\xB7 ";
      }
    }
    text += l.text;
    if (gathered.size() < kPanelActTexts) gathered.push_back(l.text);
    l.n->texts(kPanelActTexts, gathered);
    prev = &l;
  }
  Item it;
  it.Text = clip(collapseSpaces(text), kPanelItemMaxChars);
  it.Group = std::string(group);
  // -1 marks a line without a control.
  it.ref = main ? main->n->i : -1;
  for (const leaf& l : leaves) {
    if (!l.press || &l == main) continue;
    // actLabel needs the texts of the whole line, so this loop has to follow the one that fills
    // gathered.
    std::string name = actLabel(l.name, gathered);
    // Long names and names with a digit, such as "Page 2", give no action. Of two controls with
    // the same name the later one is kept.
    if (base::utf8::count(name) <= kPanelActMaxChars && !panelHasDigit(name)) it.acts[name] = l.n->i;
  }
  return it;
}

bool headerRow(const Node& h, std::string_view title) {
  bool found = false;
  return panelHeaderWalk(h, title, found) && found;
}

std::optional<RegionSection> regionSection(Node& r) {
  Node* n = &r;
  // Goes down only while there is exactly one visible, unused child; none or several end the
  // search without a region.
  while (n->Subrole != "AXLandmarkRegion") {
    Node* only = nullptr;
    int count = 0;
    for (Node* k : n->kids)
      if (panelUnusedVisible(*k)) {
        only = k;
        ++count;
      }
    if (count != 1) return std::nullopt;
    n = only;
  }
  RegionSection s;
  s.title = collapseSpaces(n->label());
  std::vector<Node*> kids;
  for (Node* k : n->kids)
    if (panelUnusedVisible(*k)) kids.push_back(k);
  // Two children are the least: the header and one row for rest.
  if (s.title.empty() || kids.size() < 2 || !headerRow(*kids[0], s.title)) return std::nullopt;
  s.header = kids[0];
  s.rest.assign(kids.begin() + 1, kids.end());
  return s;
}

}  // namespace capture
