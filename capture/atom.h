#pragma once
// Atoms and items, the records every source reports, and their text block form.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace capture {

using Attrs = std::map<std::string, std::string>;

// Digest of the part of a conversation before the first item of a messages list.
struct ChatPrefix {
  int64_t count = 0;   // earlier items
  bool labeled = false;  // any of them had a group
  std::array<uint8_t, 32> sum{};  // chained SHA-256
};

struct Item {
  std::string Text;
  std::string Group;
  capture::Attrs Attrs;
  int ref = 0;                      // node a press on the row acts on, -1 when none
  std::map<std::string, int> acts;  // action label -> node index
  std::string lacks;                // an action the row does not offer
  std::map<std::string, bool> off;  // labels of acts that are disabled
};

struct Atom {
  std::shared_ptr<const ChatPrefix> prior;  // never written into a block
  std::string Name;
  std::string Kind;
  std::string Value;
  capture::Attrs Attrs;
  std::vector<Item> Items;
  int ref = 0;  // pre-order node index, -1 when no node backs it; never written

  // The atom's whole text block for app.
  std::string Block(std::string_view app) const;
  // One chunk per item: its group line when the group changes there, then its lines.
  std::vector<std::string> itemChunks() const;
};

// The decimal item index of an argument (a sign allowed: "+1", "-0"), when it names one of
// count items.
std::optional<size_t> parseItemIndex(std::string_view arg, size_t count);

// Kind -> the verbs it admits.
const std::map<std::string, std::vector<std::string>, std::less<>>& kindVerbs();
bool kindAdmits(std::string_view kind, std::string_view verb);

// Key=value pairs of the non-empty attributes in byte order, values' white space runs as "_".
std::string attrText(const Attrs& attrs);
// prefix and the first line (escaped when escape is set), tab and attributes, line feed,
// then the further lines as continuation lines.
void writeText(std::string& out, std::string_view prefix, std::string_view text, const Attrs& attrs,
               bool escape);

}  // namespace capture
