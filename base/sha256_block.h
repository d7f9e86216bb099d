#pragma once
// The SHA-256 block function on words, for loops that hash many short blocks
// (PBKDF2).
#include <cstdint>

namespace base {

// h = the state after compressing one block of 16 big-endian message words into
// it.
void sha256Compress(uint32_t h[8], const uint32_t w[16]);

// Whether the CPU's SHA instructions are used; tests switch them off to check
// the portable path.
bool sha256Hardware();
void sha256UseHardware(bool on);

} // namespace base
