#include "relay/hub.h"

namespace relay {

// Subscribers and the stream logs arrive with the three stream protocols; until then a
// change has nobody to reach.
void hub::cast(std::string_view, std::string_view) {}
void hub::emit2(std::string_view, std::string_view, std::string_view) {}
void hub::emitDelta(std::string_view, std::string_view, std::string_view) {}

}  // namespace relay
