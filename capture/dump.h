#pragma once
// The accessibility tree the probe reports: nodes in pre-order with depths, linked into a
// tree, patched by sync answers.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "capture/atom.h"

namespace capture {

struct Node {
  int64_t EditorLimit = 0;
  bool EditorOverflow = false;
  std::string EditorText;
  std::string LongText;
  std::string Destination;
  bool CurrentPage = false;
  std::string Role;
  std::string Subrole;
  std::string Title;  // lenient text: numbers and booleans read as their text
  std::string Desc;
  std::string Value;
  std::string ID;
  std::string DomID;
  std::vector<std::string> Actions;
  bool Settable = false;
  bool Disabled = false;
  std::vector<double> Frame;  // x, y, width, height when known
  int Depth = 0;

  // Computed by link.
  int i = 0;
  int end = 0;
  Node* parent = nullptr;
  std::vector<Node*> kids;
  bool used = false;

  // Title with white space collapsed, else the description collapsed, else empty.
  std::string label() const;
  // Headings: the label; static texts and headings: the trimmed value; else the label.
  std::string text() const;

  // Predicates (node_predicates.cpp).
  bool hidden() const;
  bool pressable() const;
  std::string stable() const;
  void mark();
  bool leafLike() const;
  bool hasFill() const;
  bool hasList() const;
  bool convo() const;
  std::string header() const;
  std::string near(const std::set<std::string, std::less<>>& windowTitles) const;
  void texts(size_t n, std::vector<std::string>& list) const;
  const Node* firstPress(bool needLabel) const;
  const Node* presser() const;
  struct Parts {
    std::string text;
    std::optional<Attrs> attrs;
  };
  Parts itemParts(const base::Clock& clock = base::Clock::system()) const;
};

struct PatchOp {
  std::optional<int64_t> Set;
  std::optional<capture::Node> Node;
  std::optional<int64_t> At;
  int64_t Del = 0;
  std::vector<capture::Node> Nodes;
};

struct Dump {
  bool Locked = false;
  std::string WindowScope;
  std::string Bundle;
  std::string Version;
  std::vector<Node> Nodes;

  Dump() = default;
  Dump(const Dump& o);
  Dump& operator=(const Dump& o);
  Dump(Dump&&) noexcept = default;
  Dump& operator=(Dump&&) noexcept = default;

  // (Re)computes i, end, parent and kids of every node and clears used.
  void link();
  // Applies the operations in order and relinks; true when the count is then expected.
  // After false the dump must not be read: the next request has to be a whole scan.
  bool apply(const std::vector<PatchOp>& patch, int64_t expected);
};

// Decoding (unknown members ignored, keys matched without regard to case).
base::Result<Node> decodeNode(const base::json::Value& v);
base::Result<PatchOp> decodePatchOp(const base::json::Value& v);
base::Result<std::vector<PatchOp>> decodePatch(const base::json::Value& v);
// The dump members of an object (no link).
base::Result<Dump> decodeDump(const base::json::Object& o);

// Decodes and links a dump document.
base::Result<Dump> LoadDump(std::string_view json);
base::Result<Dump> readDumpFile(const std::string& path);

// The white-space separated pieces joined by single blanks; the text itself when it is clean.
std::string collapseSpaces(std::string_view s);
// True when collapseSpaces would return s unchanged (no allocation needed).
bool spacesCollapsed(std::string_view s);
// The lenient text of a str field: strings, numbers (no exponent) and booleans; nullopt
// for null, objects and arrays, which leave the field as it was.
std::optional<std::string> lenientText(const base::json::Value& v);

}  // namespace capture
