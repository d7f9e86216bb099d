#include "base/error.h"

namespace base {

Error wrap(const Error& err, std::string_view message) {
  std::string text = err.text();
  text += "：";
  text += message;
  return Error(std::move(text), err.kind());
}

Error refusedError() { return Error("refused", ErrorKind::refused); }
Error movedError() { return Error("moved", ErrorKind::moved); }
Error refused(std::string_view message) { return wrap(refusedError(), message); }
Error moved(std::string_view message) { return wrap(movedError(), message); }

}  // namespace base
