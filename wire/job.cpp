#include "wire/job.h"

#include "base/format.h"

namespace wire {
namespace {

namespace json = base::json;

json::Value stringLists(const std::map<std::string, std::vector<std::string>>& m) {
  return json::sortedObject(m, [](const std::vector<std::string>& list) {
    json::Array a;
    for (const auto& s : list) a.emplace_back(json::String(s));
    return json::Value(std::move(a));
  });
}

}  // namespace

json::Value jobValue(const Job& j) {
  json::Object o;
  if (!j.Rev.empty()) o.emplace("rev", json::String(j.Rev));
  o.emplace("id", json::String(j.ID));
  o.emplace("addr", json::String(j.Addr));
  o.emplace("verb", json::String(j.Verb));
  o.emplace("arg", json::String(j.Arg));
  if (!j.Expect.empty()) o.emplace("expect", json::String(j.Expect));
  if (!j.Item.empty()) o.emplace("item", json::String(j.Item));
  o.emplace("deadline", json::String(base::rfc3339Nano(j.Deadline)));
  return o;
}

std::string encodeJob(const Job& j) { return json::encode(jobValue(j)); }

base::Result<Job> decodeJob(const json::Value& v) {
  Job j;
  if (v.is_null()) return j;
  auto obj = json::asObject(v, "Job");
  if (!obj) return base::fail(obj.error());
  std::pair<std::string_view, std::string*> fields[] = {{"rev", &j.Rev},   {"id", &j.ID},         {"addr", &j.Addr},
                                                        {"verb", &j.Verb}, {"arg", &j.Arg},       {"expect", &j.Expect},
                                                        {"item", &j.Item}};
  for (auto& [key, out] : fields) {
    auto s = json::getString(**obj, key);
    if (!s) return base::fail(s.error());
    *out = std::move(*s);
  }
  auto d = json::getString(**obj, "deadline");
  if (!d) return base::fail(d.error());
  if (!d->empty() && !base::parseRFC3339(*d, j.Deadline))
    return base::fail(base::format("parsing time %s: cannot parse as RFC 3339", base::quote(*d)));
  return j;
}

json::Value resultValue(const JobResult& r) {
  json::Object o;
  if (!r.ID.empty()) o.emplace("id", json::String(r.ID));
  o.emplace("outcome", json::String(r.Outcome));
  if (!r.Detail.empty()) o.emplace("detail", json::String(r.Detail));
  if (!r.Effect.empty()) o.emplace("effect", stringLists(r.Effect));
  if (r.Ms != 0) o.emplace("ms", r.Ms);
  if (!r.T.empty()) o.emplace("t", json::sortedObject(r.T));
  return o;
}

std::string encodeResult(const JobResult& r) { return json::encode(resultValue(r)); }

base::Result<JobResult> decodeResult(const json::Value& v) {
  JobResult r;
  if (v.is_null()) return r;
  auto obj = json::asObject(v, "Result");
  if (!obj) return base::fail(obj.error());
  std::pair<std::string_view, std::string*> fields[] = {{"id", &r.ID}, {"outcome", &r.Outcome}, {"detail", &r.Detail}};
  for (auto& [key, out] : fields) {
    auto s = json::getString(**obj, key);
    if (!s) return base::fail(s.error());
    *out = std::move(*s);
  }
  auto ms = json::getInt(**obj, "ms");
  if (!ms) return base::fail(ms.error());
  r.Ms = *ms;
  auto effect = json::getObject(**obj, "effect");
  if (!effect) return base::fail(effect.error());
  if (*effect) {
    for (const auto& kv : **effect) {
      std::string key(kv.key().data(), kv.key().size());
      auto list = json::getStrings(**effect, key);
      if (!list) return base::fail(list.error());
      r.Effect[key] = std::move(*list);
    }
  }
  auto phases = json::getObject(**obj, "t");
  if (!phases) return base::fail(phases.error());
  if (*phases) {
    for (const auto& kv : **phases) {
      auto n = json::asInt(kv.value(), "t");
      if (!n) return base::fail(n.error());
      r.T[std::string(kv.key().data(), kv.key().size())] = *n;
    }
  }
  return r;
}

}  // namespace wire
