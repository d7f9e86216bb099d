/*
 * Turns JSON text into a linked node tree and keeps that tree consistent while patches change it.
 * LoadDump parses the text, decodeDump fills the fields through decodeNodes and decodeNode, and
 * link derives the tree from the order and depths of the nodes. Patches are decoded apart, by
 * decodePatch; apply then edits the flat list and links again. The parent and kids pointers point
 * into the Nodes vector itself, so a resize or copy of that vector has to be followed by link or
 * relinkCopy.
 */
#include "capture/dump.h"

#include <charconv>
#include <cstring>

#include "base/files.h"
#include "base/format.h"
#include "base/utf8.h"

namespace capture {

namespace {

constexpr size_t kDumpFileMaxBytes = size_t{256} << 20;

// ASCII-lowered key, or the key itself when it holds other bytes (then matched by folding).
bool keyIs(std::string_view key, std::string_view lowerName) {
  // lowerName must be lower case already, since only the key is lowered here: 'T' (84) becomes 't'
  // (116) before the comparison.
  if (key.size() == lowerName.size()) {
    bool ascii = true;
    for (size_t k = 0; k < key.size(); ++k) {
      unsigned char c = static_cast<unsigned char>(key[k]);
      if (c >= 0x80) {
        ascii = false;
        break;
      }
      if (static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c) != lowerName[k]) return false;
    }
    if (ascii) return true;
  }
  // Non-ASCII keys may still fold onto a field name (the Kelvin sign, the long s).
  for (unsigned char c : key)
    if (c >= 0x80) return base::utf8::equalFold(key, lowerName);
  // A pure ASCII key gets here only when its length differs, so no fold is tried for it.
  return false;
}

// Null counts as absent: the field keeps its value and the call succeeds. decodeBoolField and
// decodeIntField follow the same rule.
base::Result<void> decodeTextField(std::string& field, const base::json::Value& v, std::string_view what) {
  if (v.is_null()) return {};
  auto s = base::json::asString(v, what);
  if (!s) return base::fail(s.error());
  field = std::move(*s);
  return {};
}

base::Result<void> decodeBoolField(bool& field, const base::json::Value& v, std::string_view what) {
  if (v.is_null()) return {};
  auto b = base::json::asBool(v, what);
  if (!b) return base::fail(b.error());
  field = *b;
  return {};
}

base::Result<void> decodeIntField(int64_t& field, const base::json::Value& v, std::string_view what) {
  if (v.is_null()) return {};
  auto n = base::json::asInt(v, what);
  if (!n) return base::fail(n.error());
  field = *n;
  return {};
}

// Does not fail, unlike the three decoders above: an object or array in place of text leaves the
// field alone and the node still decodes.
base::Result<void> decodeLenientField(std::string& field, const base::json::Value& v) {
  if (auto t = lenientText(v)) field = std::move(*t);
  return {};
}

// Shortest digits of d written without an exponent.
std::string plainNumber(double d) {
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same double. That
  // is at most 24 characters, so the buffer cannot run short.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  std::string out;
  if (sci.starts_with('-')) {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp = 0;
  // from_chars accepts a minus but not a plus, so a plus is skipped together with the e.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  // value = 0.digits × 10^(exp+1)
  int point = exp + 1;
  // point is where the decimal point falls within digits. 2.5e-04 has digits 25 and point -3,
  // which gives "0.", then 000, then 25: 0.00025.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    // The point lies at or past the last digit, so zeros fill the gap: 1.5e+20 has digits 15 and
    // point 21, which adds 19 zeros.
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    // The point falls inside the digits: 1.25e+01 has digits 125 and point 2, which gives 12.5.
    out += digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += digits.substr(static_cast<size_t>(point));
  }
  if (out == "-0") return "-0";
  return out;
}

base::Result<std::vector<Node>> decodeNodes(const base::json::Value& v, std::string_view what) {
  std::vector<Node> nodes;
  // Null gives an empty list here, so callers that want to keep an earlier list test for null
  // themselves.
  if (v.is_null()) return nodes;
  if (!v.is_array()) return base::fail(base::errorf("json: cannot unmarshal %s into field %s of type []Node", "value", what));
  const auto& arr = v.get_array();
  nodes.reserve(arr.size());
  for (const auto& e : arr) {
    auto n = decodeNode(e);
    if (!n) return base::fail(n.error());
    nodes.push_back(std::move(*n));
  }
  return nodes;
}

// A copied vector still holds pointers into the source's nodes. Each is translated by reading the
// index i of the node it points to and taking the node at that index in this vector. So the source
// must still be alive, with its i values as link left them. Freshly decoded nodes have no parent
// and no kids and pass through unchanged.
void relinkCopy(std::vector<Node>& nodes) {
  Node* base = nodes.data();
  int count = static_cast<int>(nodes.size());
  for (Node& n : nodes) {
    int p = n.parent ? n.parent->i : -1;
    n.parent = p >= 0 && p < count ? base + p : nullptr;
    for (Node*& k : n.kids) k = base + k->i;
  }
}

}  // namespace

std::optional<std::string> lenientText(const base::json::Value& v) {
  switch (v.kind()) {
    case boost::json::kind::string:
      return std::string(v.get_string());
    case boost::json::kind::int64:
      return std::to_string(v.get_int64());
    case boost::json::kind::uint64:
      return std::to_string(v.get_uint64());
    case boost::json::kind::double_:
      return plainNumber(v.get_double());
    case boost::json::kind::bool_:
      return std::string(v.get_bool() ? "true" : "false");
    default:
      // No text differs from empty text: decodeLenientField overwrites the field for an empty
      // string but not for nullopt.
      return std::nullopt;
  }
}

base::Result<Node> decodeNode(const base::json::Value& v) {
  Node n;
  // A null element still yields a node, with default fields and depth 0, so the nodes after it
  // keep their indices.
  if (v.is_null()) return n;
  auto obj = base::json::asObject(v, "Node");
  if (!obj) return base::fail(obj.error());
  for (const auto& [key, val] : **obj) {
    std::string_view k = key;
    // r starts as success, so a key that no branch knows is ignored. Keys that differ only in case
    // reach the same field, and the later one wins.
    base::Result<void> r;
    if (keyIs(k, "editorlimit")) r = decodeIntField(n.EditorLimit, val, "editorLimit");
    else if (keyIs(k, "editoroverflow")) r = decodeBoolField(n.EditorOverflow, val, "editorOverflow");
    else if (keyIs(k, "editortext")) r = decodeTextField(n.EditorText, val, "editorText");
    else if (keyIs(k, "longtext")) r = decodeTextField(n.LongText, val, "longText");
    else if (keyIs(k, "destination")) r = decodeTextField(n.Destination, val, "destination");
    else if (keyIs(k, "currentpage")) r = decodeBoolField(n.CurrentPage, val, "currentPage");
    else if (keyIs(k, "role")) r = decodeTextField(n.Role, val, "role");
    else if (keyIs(k, "subrole")) r = decodeTextField(n.Subrole, val, "subrole");
    else if (keyIs(k, "title")) r = decodeLenientField(n.Title, val);
    else if (keyIs(k, "desc")) r = decodeLenientField(n.Desc, val);
    else if (keyIs(k, "value")) r = decodeLenientField(n.Value, val);
    else if (keyIs(k, "id")) r = decodeTextField(n.ID, val, "id");
    else if (keyIs(k, "domid")) r = decodeTextField(n.DomID, val, "domId");
    else if (keyIs(k, "actions")) {
      if (!val.is_null()) {
        if (!val.is_array()) return base::fail(base::Error("json: cannot unmarshal into field actions of type []string"));
        // A key in another case may have filled the list already, and its entries must not mix
        // with these.
        n.Actions.clear();
        for (const auto& a : val.get_array()) {
          auto s = base::json::asString(a, "actions");
          if (!s) return base::fail(s.error());
          n.Actions.push_back(std::move(*s));
        }
      }
    } else if (keyIs(k, "settable")) r = decodeBoolField(n.Settable, val, "settable");
    else if (keyIs(k, "disabled")) r = decodeBoolField(n.Disabled, val, "disabled");
    else if (keyIs(k, "frame")) {
      if (!val.is_null()) {
        if (!val.is_array()) return base::fail(base::Error("json: cannot unmarshal into field frame of type []float64"));
        n.Frame.clear();
        for (const auto& f : val.get_array()) {
          auto d = base::json::asDouble(f, "frame");
          if (!d) return base::fail(d.error());
          n.Frame.push_back(*d);
        }
      }
    } else if (keyIs(k, "depth")) {
      // Starts from the present depth so that null changes nothing. The range is tested in 64 bits
      // before narrowing, so 2147483648 is an error and not a wrapped negative depth.
      int64_t d = n.Depth;
      r = decodeIntField(d, val, "depth");
      if (r && (d < INT32_MIN || d > INT32_MAX)) return base::fail(base::Error("json: depth out of range"));
      n.Depth = static_cast<int>(d);
    }
    if (!r) return base::fail(r.error());
  }
  return n;
}

base::Result<PatchOp> decodePatchOp(const base::json::Value& v) {
  PatchOp op;
  if (v.is_null()) return op;
  auto obj = base::json::asObject(v, "patchOp");
  if (!obj) return base::fail(obj.error());
  for (const auto& [key, val] : **obj) {
    std::string_view k = key;
    if (keyIs(k, "set") || keyIs(k, "at") || keyIs(k, "del")) {
      // A null index stays unset, so apply does not take it for index 0.
      if (val.is_null()) continue;
      auto n = base::json::asInt(val, k);
      if (!n) return base::fail(n.error());
      if (keyIs(k, "set")) op.Set = *n;
      else if (keyIs(k, "at")) op.At = *n;
      else op.Del = *n;
    } else if (keyIs(k, "node")) {
      if (val.is_null()) continue;
      auto n = decodeNode(val);
      if (!n) return base::fail(n.error());
      op.Node = std::move(*n);
    } else if (keyIs(k, "nodes")) {
      auto ns = decodeNodes(val, "nodes");
      if (!ns) return base::fail(ns.error());
      if (!val.is_null()) op.Nodes = std::move(*ns);
    }
  }
  return op;
}

base::Result<std::vector<PatchOp>> decodePatch(const base::json::Value& v) {
  std::vector<PatchOp> ops;
  if (v.is_null()) return ops;
  if (!v.is_array()) return base::fail(base::Error("json: cannot unmarshal into field patch of type []patchOp"));
  for (const auto& e : v.get_array()) {
    auto op = decodePatchOp(e);
    if (!op) return base::fail(op.error());
    ops.push_back(std::move(*op));
  }
  return ops;
}

// The nodes come back unlinked: every i is 0 and every parent null until the caller runs link.
base::Result<Dump> decodeDump(const base::json::Object& o) {
  Dump d;
  for (const auto& [key, val] : o) {
    std::string_view k = key;
    base::Result<void> r;
    if (keyIs(k, "locked")) r = decodeBoolField(d.Locked, val, "locked");
    else if (keyIs(k, "windowscope")) r = decodeTextField(d.WindowScope, val, "windowScope");
    else if (keyIs(k, "bundle")) r = decodeTextField(d.Bundle, val, "bundle");
    else if (keyIs(k, "version")) r = decodeTextField(d.Version, val, "version");
    else if (keyIs(k, "nodes")) {
      auto ns = decodeNodes(val, "nodes");
      if (!ns) return base::fail(ns.error());
      if (!val.is_null()) d.Nodes = std::move(*ns);
    }
    if (!r) return base::fail(r.error());
  }
  return d;
}

base::Result<Dump> LoadDump(std::string_view json) {
  auto v = base::json::parse(json);
  if (!v) return base::fail(v.error());
  auto obj = base::json::asObject(*v, "Dump");
  if (!obj) return base::fail(obj.error());
  if (!*obj) return Dump{};  // null
  auto d = decodeDump(**obj);
  if (!d) return base::fail(d.error());
  // Linking before the return is enough: moving a Dump hands over the vector's buffer, so pointers
  // into it stay right.
  d->link();
  return d;
}

base::Result<Dump> readDumpFile(const std::string& path) {
  auto data = base::files::readBounded(path, kDumpFileMaxBytes);
  if (!data) return base::fail(data.error());
  return LoadDump(*data);
}

Dump::Dump(const Dump& o)
    : Locked(o.Locked), WindowScope(o.WindowScope), Bundle(o.Bundle), Version(o.Version), Nodes(o.Nodes) {
  relinkCopy(Nodes);
}

Dump& Dump::operator=(const Dump& o) {
  if (this != &o) {
    Locked = o.Locked;
    WindowScope = o.WindowScope;
    Bundle = o.Bundle;
    Version = o.Version;
    Nodes = o.Nodes;
    relinkCopy(Nodes);
  }
  return *this;
}

// One pass over the list, with stack holding the open ancestors. A node first closes the open
// nodes of the same or greater depth, then hangs under the one left on top. Depths 0, 1, 2, 1 give
// ends 4, 3, 3, 4 and parents none, 0, 1, 0. A node and its descendants are thus the indices from
// i up to, but not including, end.
void Dump::link() {
  std::vector<Node*> stack;
  stack.reserve(32);
  int count = static_cast<int>(Nodes.size());
  for (int p = 0; p < count; ++p) {
    Node& n = Nodes[static_cast<size_t>(p)];
    n.i = p;
    n.end = p + 1;
    n.parent = nullptr;
    n.kids.clear();
    n.used = false;
    while (!stack.empty() && stack.back()->Depth >= n.Depth) {
      stack.back()->end = p;
      stack.pop_back();
    }
    // An empty stack makes the node a root, and there may be several. Depth may also jump: a 3
    // right after a 0 is still a direct kid.
    if (!stack.empty()) {
      n.parent = stack.back();
      n.parent->kids.push_back(&n);
    }
    stack.push_back(&n);
  }
  for (Node* n : stack) n->end = count;
}

bool Dump::apply(const std::vector<PatchOp>& patch, int64_t expected) {
  bool ok = true;
  for (const PatchOp& op : patch) {
    // Counted anew for each operation, since indices refer to the list as the earlier operations
    // left it.
    int64_t count = static_cast<int64_t>(Nodes.size());
    // Set needs a node with it. Without one the operation is tried as At, and with neither it does
    // nothing.
    if (op.Set && op.Node) {
      if (*op.Set < 0 || *op.Set >= count) {
        ok = false;
        break;
      }
      Nodes[static_cast<size_t>(*op.Set)] = *op.Node;
    } else if (op.At) {
      int64_t a = *op.At;
      // op.Del is compared with count - a because the sum a + op.Del could overflow. An a equal to
      // count is allowed and appends.
      if (a < 0 || op.Del < 0 || a > count || op.Del > count - a) {
        ok = false;
        break;
      }
      auto first = Nodes.begin() + a;
      auto last = first + op.Del;
      // The shared length is overwritten in place and just the difference is erased or inserted.
      // With At 2, Del 3 and one new node, index 2 is overwritten and 3 and 4 go; with Del 1 and
      // three new nodes, index 2 is overwritten and two are inserted at 3.
      size_t keep = std::min(op.Nodes.size(), static_cast<size_t>(op.Del));
      std::copy(op.Nodes.begin(), op.Nodes.begin() + static_cast<std::ptrdiff_t>(keep), first);
      if (keep < static_cast<size_t>(op.Del)) {
        Nodes.erase(first + static_cast<std::ptrdiff_t>(keep), last);
      } else {
        Nodes.insert(last, op.Nodes.begin() + static_cast<std::ptrdiff_t>(keep), op.Nodes.end());
      }
    }
  }
  // Runs after a failed operation too, because the ones before it stay applied and may have moved
  // nodes away from the old pointers.
  link();
  return ok && static_cast<int64_t>(Nodes.size()) == expected;
}

bool spacesCollapsed(std::string_view s) {
  if (s.empty()) return true;
  if (s.front() == ' ' || s.back() == ' ') return false;
  char prev = 0;
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == 0xC2 || (c >= 0xE1 && c <= 0xE3))
      return false;
    if (c == ' ' && prev == ' ') return false;
    prev = ch;
  }
  return true;
}

std::string collapseSpaces(std::string_view s) {
  if (spacesCollapsed(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (std::string_view piece : base::utf8::fields(s)) {
    if (!out.empty()) out += ' ';
    out.append(piece);
  }
  return out;
}

std::string Node::label() const {
  if (!Title.empty()) {
    std::string t = collapseSpaces(Title);
    // A title of white space alone collapses to nothing and must not hide the description.
    if (!t.empty()) return t;
  }
  if (!Desc.empty()) return collapseSpaces(Desc);
  return {};
}

std::string Node::text() const {
  // A heading tries its label first and its value second; a static text does the reverse.
  if (Role == "AXHeading") {
    std::string l = label();
    if (!l.empty()) return l;
  }
  if (Role == "AXStaticText" || Role == "AXHeading") {
    // Only the ends are trimmed, so white space inside a value survives, unlike in a label.
    std::string_view v = base::utf8::trimSpace(Value);
    if (!v.empty()) return std::string(v);
  }
  return label();
}

}  // namespace capture
