#include "apps/chat_history.h"

#include <charconv>
#include <cstring>
#include <memory>

#include "apps/chat_vocab.h"
#include "base/digest.h"
#include "base/json.h"
#include "base/utf8.h"

namespace apps {

using capture::AXDriver;
using capture::Atom;
using capture::ChatPrefix;
using capture::Item;
namespace json = base::json;

namespace {

ChatPrefix digestOf(int64_t count, bool labeled, std::string_view data) {
  ChatPrefix p;
  p.count = count;
  p.labeled = labeled;
  std::string sum = base::sha256(data);
  std::memcpy(p.sum.data(), sum.data(), p.sum.size());
  return p;
}

std::string rowJSON(const Item& row) {
  json::Object o;
  o["Text"] = row.Text;
  o["Group"] = row.Group;
  if (row.Attrs.empty()) o["Attrs"] = nullptr;
  else o["Attrs"] = json::sortedObject(row.Attrs);
  return json::jsonBytes(o);
}

// Equal text and group; every cached attribute present with an equal value.
bool sameRow(const Item& cached, const Item& now) {
  if (cached.Text != now.Text || cached.Group != now.Group || cached.Attrs.size() != now.Attrs.size()) return false;
  for (const auto& [k, v] : cached.Attrs) {
    auto it = now.Attrs.find(k);
    if (it == now.Attrs.end() || it->second != v) return false;
  }
  return true;
}

bool isMessagesList(const Atom& a) { return a.Name == chat::kMessages && a.Kind == "list"; }

wire::FetchResult refused(int code, std::string_view text) {
  return std::unexpected(wire::fetchErr{code, std::string(text)});
}

const Atom* archived(const std::vector<Atom>& atoms, const std::string& version) {
  for (const Atom& a : atoms)
    if (isMessagesList(a))
      if (auto it = a.Attrs.find("archive"); it != a.Attrs.end() && it->second == version) return &a;
  return nullptr;
}

// A decimal integer above 0 (an optional plus sign), or 0.
int64_t positive(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v <= 0) return 0;
  return v;
}

// Removes the pending record when the fetch ends, however it ends.
struct pendingArchive {
  explicit pendingArchive(AXDriver& d) : d(d) {
    record = std::make_shared<chatArchive>();
    d.historyRead = record;
  }
  ~pendingArchive() { d.historyRead.reset(); }
  AXDriver& d;
  std::shared_ptr<chatArchive> record;
};

}  // namespace

std::string prefixText(const ChatPrefix& p) {
  return base::hexEncode(std::string_view(reinterpret_cast<const char*>(p.sum.data()), p.sum.size()));
}

ChatPrefix historyRoot(const std::string& bundle, const std::string& app, const std::string& context) {
  return digestOf(0, false, json::encode(json::Array{json::String(bundle), json::String(app), json::String(context)}));
}

ChatPrefix historyNext(const ChatPrefix& prev, const Item& row) {
  std::string data(reinterpret_cast<const char*>(prev.sum.data()), prev.sum.size());
  data += rowJSON(row);
  data += '\n';
  return digestOf(prev.count + 1, prev.labeled || !row.Group.empty(), data);
}

std::vector<ChatPrefix> cachedHistorySums(AXDriver& d, const std::vector<Item>& rows, const std::string& context) {
  std::string scope = d.Bundle + '\0' + d.app + '\0' + context;
  auto cache = std::dynamic_pointer_cast<historyPrefixCache>(d.historyCache);
  if (!cache || cache->scopeKey != scope || cache->sums.empty()) {
    cache = std::make_shared<historyPrefixCache>();
    cache->scopeKey = scope;
    cache->sums = {historyRoot(d.Bundle, d.app, context)};
    d.historyCache = cache;
  }
  size_t n = rows.size(), i = 0;
  while (i < n && i < cache->items.size() && sameRow(cache->items[i], rows[i])) ++i;
  if (i == n && cache->sums.size() >= n + 1) {
    cache->items.resize(n);
    cache->sums.resize(n + 1);
    return cache->sums;
  }
  cache->sums.resize(std::min(cache->sums.size(), i + 1));
  // A cache shorter than its rows (cannot happen) is rebuilt from the root.
  if (cache->sums.size() < i + 1) {
    cache->sums = {historyRoot(d.Bundle, d.app, context)};
    i = 0;
  }
  cache->sums.reserve(n + 1);
  for (size_t k = i; k < n; ++k) cache->sums.push_back(historyNext(cache->sums[k], rows[k]));
  cache->items = rows;
  return cache->sums;
}

std::vector<Atom> exposeHistory(AXDriver& d, std::vector<Atom> atoms, const std::vector<Item>& rows,
                                const std::string& context) {
  if (context.empty()) return atoms;
  Atom* m = nullptr;
  for (Atom& a : atoms)
    if (isMessagesList(a) && !a.Items.empty() && a.Items.size() <= rows.size()) {
      m = &a;
      break;
    }
  if (!m) return atoms;
  m->Attrs["context"] = context;
  m->Attrs.erase("beforeUser");
  m->Attrs.erase("historyEnd");
  std::vector<ChatPrefix> sums = cachedHistorySums(d, rows, context);
  size_t n = rows.size(), h = n - m->Items.size();
  m->prior = std::make_shared<const ChatPrefix>(sums[h]);
  Atom meta;
  meta.Name = std::string(chat::kMessagesMeta);
  meta.Kind = "text";
  meta.ref = -1;
  meta.Attrs["context"] = context;
  for (size_t j = m->Items.size(); j-- > 0;)
    if (m->Items[j].Group == "我" || m->Items[j].Group == "me") {
      meta.Attrs["beforeUser"] = prefixText(sums[h + j]);
      break;
    }
  meta.Attrs["historyEnd"] = prefixText(sums[n]);
  if (h > 0) {
    std::string version = prefixText(sums[h + 1]);
    m->Attrs["archive"] = version;
    m->Attrs["earlierCount"] = std::to_string(h);
    if (auto pending = std::dynamic_pointer_cast<chatArchive>(d.historyRead)) {
      pending->version = version;
      pending->rows.assign(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(h));
    }
  }
  atoms.push_back(std::move(meta));
  return atoms;
}

wire::FetchResult chatArchive::page(const std::string& v, const std::vector<Item>& all, int64_t before) const {
  if (before <= 0 || before > static_cast<int64_t>(all.size())) return refused(409, kHistoryRangeText);
  int64_t total = 0;
  size_t start = static_cast<size_t>(before);
  for (size_t k = static_cast<size_t>(before); k-- > 0 && static_cast<size_t>(before) - k <= kHistoryPageRows;) {
    const Item& row = all[k];
    int64_t cost = static_cast<int64_t>(row.Text.size() + row.Group.size());
    if (auto s = row.Attrs.find("spans"); s != row.Attrs.end()) cost += static_cast<int64_t>(s->second.size());
    if (auto p = row.Attrs.find("turnPart"); p != row.Attrs.end() && !p->second.empty()) cost += kHistoryPartCost;
    total += cost;
    if (total > kHistoryPageCost && k != static_cast<size_t>(before) - 1) break;
    start = k;
  }
  json::Array items;
  items.reserve(static_cast<size_t>(before) - start);
  for (size_t k = start; k < static_cast<size_t>(before); ++k) {
    const Item& row = all[k];
    json::Object attrs;
    for (std::string_view key : {"spans", "turnJoin", "turnPart"})
      if (auto it = row.Attrs.find(std::string(key)); it != row.Attrs.end() && !it->second.empty())
        attrs[key] = it->second;
    json::Object line;
    line["text"] = row.Text;
    line["group"] = row.Group;
    line["attrs"] = std::move(attrs);
    items.push_back(std::move(line));
  }
  json::Object o;
  o["end"] = before;
  o["items"] = std::move(items);
  o["start"] = static_cast<int64_t>(start);
  o["version"] = v;
  wire::FetchOut out;
  out.Type = "application/json";
  out.Body = json::jsonBytes(o);
  return out;
}

wire::FetchResult fetchHistory(AXDriver& d, const wire::FetchQuery& query, const std::string& body) {
  auto version = query.find("version");
  auto before = query.find("before");
  if (!body.empty() || query.size() != 2 || version == query.end() || before == query.end() ||
      version->second.size() != 1 || before->second.size() != 1 || base::utf8::count(version->second[0]) != kHistoryVersionChars)
    return refused(400, kHistoryBadRequestText);
  int64_t at = positive(before->second[0]);
  if (at <= 0) return refused(400, kHistoryBadRequestText);
  const std::string& v = version->second[0];
  if (std::string only = d.getenv("KELVANE_ONLY_BUNDLE"); !only.empty() && only == d.Bundle)
    return refused(409, kHistoryChangedText);
  if (!archived(d.atoms, v)) return refused(409, kHistoryChangedText);
  pendingArchive pending(d);
  d.force = true;
  auto scanned = d.Scan();
  if (!scanned || d.Deferred > 0) return refused(409, kHistoryChangedText);
  if (!archived(*scanned, v) || pending.record->version != v) return refused(409, kHistoryChangedText);
  return pending.record->page(v, pending.record->rows, at);
}

}  // namespace apps
