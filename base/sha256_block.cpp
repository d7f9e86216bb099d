/*
 * Mixes one 16-word message block into a SHA-256 state, either with plain C++ rounds or with the
 * x86 SHA instructions; both give the same result. sha256Compress picks the path on each call from
 * an atomic flag that starts out as the answer of the CPU check. Elsewhere than on x86-64 the
 * hardware function simply calls the portable one. Padding, byte order and the initial state are
 * left to the caller.
 */
#include "base/sha256_block.h"

#include <atomic>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace base {
namespace {

// One constant per round. hardware() loads them in fours from kK + 4 * g, so they must stay
// contiguous and in order.
constexpr uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1,
    0x923f82a4, 0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3,
    0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786,
    0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147,
    0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13,
    0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a,
    0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208,
    0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must be 1 to 31: with 0 the left shift would be by 32, which is undefined.
constexpr uint32_t rotr(uint32_t x, int n) {
  return (x >> n) | (x << (32 - n));
}

void portable(uint32_t h[8], const uint32_t in[16]) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i)
    w[i] = in[i];
  // Stretches the 16 message words to 64; each new word depends on those 2, 7, 15 and 16 places
  // back.
  for (int i = 16; i < 64; ++i) {
    uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6],
           hh = h[7];
  for (int i = 0; i < 64; ++i) {
    uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) +
                  ((e & f) ^ (~e & g)) + kK[i] + w[i];
    uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) +
                  ((a & b) ^ (a & c) ^ (b & c));
    // The shift runs from hh up to a so that each variable is read before it is overwritten; e
    // takes the old d before d changes.
    hh = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // The old state is added to the result of the rounds, so h must stay untouched until here.
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
  h[5] += f;
  h[6] += g;
  h[7] += hh;
}

#if defined(__x86_64__)
// The SHA extensions keep the state as (A,B,E,F) and (C,D,G,H) and take four
// message words a step.
__attribute__((target("sha,sse4.1"))) void hardware(uint32_t h[8],
                                                    const uint32_t in[16]) {
  // The letters name the lanes from high to low: h[0], which is A, sits in the lowest lane.
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i *>(h)); // DCBA
  __m128i state1 =
      _mm_loadu_si128(reinterpret_cast<const __m128i *>(h + 4)); // HGFE
  tmp = _mm_shuffle_epi32(tmp, 0xB1);                            // CDAB
  state1 = _mm_shuffle_epi32(state1, 0x1B);                      // EFGH
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);              // ABEF
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);                   // CDGH
  const __m128i save0 = state0, save1 = state1;

  __m128i m[4];
  for (int i = 0; i < 4; ++i)
    m[i] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 4 * i));
  for (int g = 0; g < 16; ++g) {
    // m is a ring of the last 16 words. At g = 4, cur holds words 0 to 3 and becomes words 16 to
    // 19; the alignr below supplies words 9 to 12, those 7 places back.
    __m128i &cur = m[g & 3];
    if (g >= 4) {
      __m128i next = _mm_sha256msg1_epu32(cur, m[(g + 1) & 3]);
      next = _mm_add_epi32(next,
                           _mm_alignr_epi8(m[(g + 3) & 3], m[(g + 2) & 3], 4));
      cur = _mm_sha256msg2_epu32(next, m[(g + 3) & 3]);
    }
    __m128i msg = _mm_add_epi32(
        cur, _mm_loadu_si128(reinterpret_cast<const __m128i *>(kK + 4 * g)));
    // Each call does two rounds with the low two words of msg, so the shuffle brings down the
    // other two. The halves swap roles between the calls, which saves moving the registers.
    state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
    msg = _mm_shuffle_epi32(msg, 0x0E);
    state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
  }
  state0 = _mm_add_epi32(state0, save0);
  state1 = _mm_add_epi32(state1, save1);

  tmp = _mm_shuffle_epi32(state0, 0x1B);       // FEBA
  state1 = _mm_shuffle_epi32(state1, 0xB1);    // DCHG
  state0 = _mm_blend_epi16(tmp, state1, 0xF0); // DCBA
  state1 = _mm_alignr_epi8(state1, tmp, 8);    // HGFE
  _mm_storeu_si128(reinterpret_cast<__m128i *>(h), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(h + 4), state1);
}

// Both features are asked for because hardware() is compiled for both and would fault on a CPU
// without them.
bool cpuHasSha() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("sha") && __builtin_cpu_supports("sse4.1");
}
#else
void hardware(uint32_t h[8], const uint32_t in[16]) { portable(h, in); }
bool cpuHasSha() { return false; }
#endif

// Must stay above useHardware, which is initialised from it.
const bool kHasSha = cpuHasSha();
std::atomic<bool> useHardware{kHasSha};

} // namespace

void sha256Compress(uint32_t h[8], const uint32_t w[16]) {
  // Relaxed is enough: the flag guards no other data, and a stale value only picks the other path
  // to the same result.
  if (useHardware.load(std::memory_order_relaxed)) {
    hardware(h, w);
  } else {
    portable(h, w);
  }
}

bool sha256Hardware() { return useHardware.load(); }
// Asking for hardware on a CPU without it leaves the flag off.
void sha256UseHardware(bool on) { useHardware.store(on && kHasSha); }

} // namespace base
