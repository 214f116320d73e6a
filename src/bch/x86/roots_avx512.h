// The trace splitting's polynomial arithmetic on 512-bit vectors (AVX-512 F
// and BW), for fields of m <= 16: a polynomial modulo Lambda (degree
// L <= 32) is one vector of 32 lanes of 16 bits, lane i its coefficient of
// x^i.  Defined on x86-64 only (roots_avx512.cc); the root finder calls it
// only where the processor has those instructions.
#pragma once

#include <cstdint>

#include "bch/x86/cpu_features.h"

// The instruction sets of roots_avx512.cc's target attribute.
inline constexpr uint32_t BCH_ROOTS_AVX512_NEEDS = BCH_CPU_AVX512F | BCH_CPU_AVX512BW;

// x^(2^s) mod Lambda for s = 0 .. m - 1, kept as nibble tables:
// u[g][v] is the sum of x^(2^s) mod Lambda over s = 4 g + i for the set
// bits i of v, so that u[s / 4][1 << (s % 4)] is x^(2^s) mod Lambda itself.
// trace0 is their sum, Tr(x) mod Lambda.
struct alignas(64) bch_trace_vectors {
    uint16_t u[4][16][32];
    uint16_t trace0[32];
};

// Fills *tv (the groups g < ceil(m / 4)) for the monic Lambda of degree L
// (5 <= L <= 32; its coefficients lambda[0 .. L], lambda[L] = 1) in
// GF(2^m), 7 <= m <= 16; returns whether x^(2^m) = x mod Lambda, that is
// whether Lambda splits into distinct linear factors.
bool bch_trace_basis_avx512(const uint32_t *lambda, int L, int m, bch_trace_vectors *tv);

// out[0 .. 31] = sum over s < m of beta[s] x^(2^s) mod Lambda, out[i] = 0
// for i >= L: with beta[s] = b^(2^s), Tr(b x) mod Lambda.
void bch_trace_avx512(const bch_trace_vectors *tv, int m, const uint16_t *beta, uint16_t *out);
