// What the CRC-32 engines share: the polynomial arithmetic behind the
// folding constants, and the raw update functions that crc32.cc dispatches
// to.
//
// Polynomials are kept in the reflected order of the CRC register: bit j of
// a 32-bit value is the coefficient of x^(31 - j), so the first bit of the
// message is the highest power.  An update function takes the register as
// it stands between bytes (after the initial inversion, before the final
// one) and returns it after len more bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bch/x86/cpu_features.h"

// The instruction sets each folding engine is compiled for (its target
// attribute in x86/crc32_clmul.cc): it runs only where bch_cpu_has says so.
inline constexpr uint32_t CRC32_CLMUL_NEEDS = BCH_CPU_PCLMULQDQ | BCH_CPU_SSSE3 | BCH_CPU_SSE41;
inline constexpr uint32_t CRC32_VPCLMUL512_NEEDS = CRC32_CLMUL_NEEDS | BCH_CPU_AVX | BCH_CPU_AVX2 |
                                                   BCH_CPU_VPCLMULQDQ | BCH_CPU_AVX512F |
                                                   BCH_CPU_AVX512BW | BCH_CPU_AVX512VL;

inline constexpr uint32_t CRC32_POLY = 0xEDB88320u;  // P(x) without x^32, reflected

// x^n mod P(x), reflected.
constexpr uint32_t crc32_xpow(unsigned n)
{
    uint32_t v = 0x80000000u;  // x^0
    for (; n > 0; n--)
        v = (v >> 1) ^ ((v & 1) ? CRC32_POLY : 0u);
    return v;
}

// floor(x^64 / P(x)), 33 bits, reflected over 33 bits (bit j: x^(32 - j)).
constexpr uint64_t crc32_barrett_mu()
{
    // P(x) in the usual order, x^32 at bit 32.
    uint64_t p = 1ull << 32;
    for (int j = 0; j < 32; j++)
        if (CRC32_POLY & (1u << j))
            p |= 1ull << (31 - j);
    // Long division of x^64: the first quotient bit is x^32, leaving
    // x^64 + P(x) x^32, which fits in 64 bits.
    uint64_t q = 1ull << 32, rem = (p ^ (1ull << 32)) << 32;
    for (int i = 63; i >= 32; i--)
        if (rem & (1ull << i)) {
            q |= 1ull << (i - 32);
            rem ^= p << (i - 32);
        }
    uint64_t r = 0;
    for (int d = 0; d <= 32; d++)
        if (q & (1ull << d))
            r |= 1ull << (32 - d);
    return r;
}

// P(x) reflected over 33 bits.
inline constexpr uint64_t CRC32_POLY33 = (uint64_t{CRC32_POLY} << 1) | 1u;

static_assert(crc32_xpow(32) == CRC32_POLY);
static_assert(crc32_barrett_mu() == 0x1F7011641ull);
static_assert(CRC32_POLY33 == 0x1DB710641ull);

// The 16 slicing tables, built on first use: row k, entry v is the register
// after the byte v followed by k zero bytes, from a zero register; row 0 is
// the byte table.
const uint32_t (*crc32_slice_tables())[256];

uint32_t crc32_byte_update(uint32_t c, const uint8_t *p, size_t len);
uint32_t crc32_slice16_update(uint32_t c, const uint8_t *p, size_t len);

#if defined(CRC32_X86_ENGINES)
// x86/crc32_clmul.cc; the caller checks the processor first.  Below 16
// bytes both hand over to the slicing engine.
uint32_t crc32_clmul_update(uint32_t c, const uint8_t *p, size_t len);
uint32_t crc32_vpclmul512_update(uint32_t c, const uint8_t *p, size_t len);
#endif
