// CRC-32 of IEEE 802.3 and zlib (reflected polynomial 0xEDB88320, initial
// value and final XOR 0xFFFFFFFF).
//
// crc32_bytes runs the fastest engine this processor allows: folding with
// carry-less multiplies on x86-64 with PCLMULQDQ, or with VPCLMULQDQ on
// 512-bit registers where the processor has them; slicing by 16 bytes
// elsewhere, or when ONDRAX_DISABLE_CPU_FEATURES hides the processor's
// features.  The
// byte-at-a-time table engine stays as the reference the others are tested
// against.  Every engine gives the same value for every input.
#pragma once

#include <cstddef>
#include <cstdint>

// Builds the 256-entry table (and the slicing tables beside it) once; later
// calls do nothing.  Safe from any thread; every engine that needs the
// tables builds them first if they are not built yet.
void crc32_table_init();
// CRC-32 of a byte range; 0 for an empty range.
uint32_t crc32_bytes(const void *data, size_t len);

enum crc32_impl {
    CRC32_AUTO,       // the processor's best (the default)
    CRC32_BYTE,       // one table lookup per byte: the reference
    CRC32_SLICE16,    // 16 table lookups per 16 bytes, portable
    CRC32_CLMUL,      // PCLMULQDQ folding on 128-bit registers
    CRC32_VPCLMUL512, // VPCLMULQDQ folding on 512-bit registers from 64 bytes up
};

using crc32_fn = uint32_t (*)(const void *data, size_t len);

// The engine impl, callable directly (same contract as crc32_bytes); null
// when this build or this processor (as ONDRAX_DISABLE_CPU_FEATURES leaves
// it) lacks it.  CRC32_AUTO gives the engine crc32_bytes uses now.
crc32_fn crc32_engine(crc32_impl impl);
// The engine's name ("byte", "slice16", "clmul", "vpclmul512").
const char *crc32_engine_name(crc32_impl impl);
// What the engine needs, for a benchmark's or a test's skip message.
const char *crc32_engine_needs(crc32_impl impl);
// Makes crc32_bytes use impl from now on (CRC32_AUTO: the processor's best
// again), for tests and benchmarks.  0 on success; -1, changing nothing,
// when the engine is not available.
int crc32_set_impl(crc32_impl impl);
// The engine crc32_bytes uses now, never CRC32_AUTO.
crc32_impl crc32_get_impl();
