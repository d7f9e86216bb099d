#pragma once
// The answer of an on-demand fetch as a device's source gives it and the agent uploads it:
// status, type, metadata (the X-Meta header) and a body or a body writer.
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace wire {

// The answer of a fetch.
struct FetchOut {
  int Status = 0;  // 0 means 200
  std::string Type;
  std::optional<base::json::Object> Meta;  // travels as the X-Meta header
  std::string Body;                        // when Stream is not set
  // When set, writes the body itself through the writer it is given; Body is not used.
  using Writer = std::function<base::Result<void>(std::string_view)>;
  std::function<base::Result<void>(const Writer&)> Stream;
};

// The error of a fetch, with the HTTP-like status of its answer (500 unless chosen).
struct fetchErr {
  int Code = 500;
  std::string Msg;
  const std::string& text() const { return Msg; }
};

using FetchQuery = std::map<std::string, std::vector<std::string>>;
// No answer (nullopt) or the answer; a fetchErr chooses the status of the error answer.
using FetchResult = std::expected<std::optional<FetchOut>, fetchErr>;

}  // namespace wire
