// The portable CRC-32 engines (one byte per step; slicing by 16 bytes) and
// the choice of engine.
//
// Slicing by 16 (the generalisation of Intel's slicing-by-8): the register
// XORed into the first four bytes of a 16-byte piece, each of the 16 bytes
// is looked up in the table of its distance from the piece's end, and the
// 16 words XORed give the register after the piece.  The lookups are
// independent, so a piece costs about one load latency instead of sixteen.
// Shorter tails take the same step over 8 and 4 bytes, then single bytes.
#include "archive/crc32.h"

#include <atomic>
#include <bit>
#include <cstring>

#include "archive/crc32_engines.h"
#include "bch/x86/cpu_features.h"

namespace {

struct slice_tables {
    uint32_t t[16][256];
};

slice_tables build_tables()
{
    slice_tables s;
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++)
            c = (c >> 1) ^ ((c & 1) ? CRC32_POLY : 0u);
        s.t[0][i] = c;
    }
    for (int k = 1; k < 16; k++)
        for (int i = 0; i < 256; i++) {
            const uint32_t c = s.t[k - 1][i];
            s.t[k][i] = (c >> 8) ^ s.t[0][c & 0xFF];
        }
    return s;
}

// Built once, on first use, from whichever thread comes first.
const slice_tables &tables()
{
    static const slice_tables built = build_tables();
    return built;
}

inline uint32_t le32(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap32(v);
    return v;
}

// The four lookups of one word, the word's last byte in row `last`.
inline uint32_t word(const uint32_t (*t)[256], uint32_t w, int last)
{
    return t[last + 3][w & 0xFF] ^ t[last + 2][(w >> 8) & 0xFF] ^ t[last + 1][(w >> 16) & 0xFF] ^
           t[last][w >> 24];
}

uint32_t run_byte(const void *data, size_t len)
{
    return ~crc32_byte_update(0xFFFFFFFFu, static_cast<const uint8_t *>(data), len);
}

uint32_t run_slice16(const void *data, size_t len)
{
    return ~crc32_slice16_update(0xFFFFFFFFu, static_cast<const uint8_t *>(data), len);
}

#if defined(CRC32_X86_ENGINES)
uint32_t run_clmul(const void *data, size_t len)
{
    return ~crc32_clmul_update(0xFFFFFFFFu, static_cast<const uint8_t *>(data), len);
}

uint32_t run_vpclmul512(const void *data, size_t len)
{
    return ~crc32_vpclmul512_update(0xFFFFFFFFu, static_cast<const uint8_t *>(data), len);
}
#endif

struct engine {
    crc32_impl impl;
    const char *name;
    crc32_fn fn;        // null when this build has no such engine
    uint32_t needs;     // bch_cpu_features() bits
    const char *needs_text;
};

#if defined(CRC32_X86_ENGINES)
constexpr crc32_fn CLMUL_FN = run_clmul, VPCLMUL512_FN = run_vpclmul512;
#else
constexpr crc32_fn CLMUL_FN = nullptr, VPCLMUL512_FN = nullptr;
#endif

// Best last.
constexpr engine engines[] = {
    {CRC32_BYTE, "byte", run_byte, 0, "nothing"},
    {CRC32_SLICE16, "slice16", run_slice16, 0, "nothing"},
    {CRC32_CLMUL, "clmul", CLMUL_FN, CRC32_CLMUL_NEEDS, "PCLMULQDQ, SSSE3 and SSE4.1 on x86-64"},
    {CRC32_VPCLMUL512, "vpclmul512", VPCLMUL512_FN, CRC32_VPCLMUL512_NEEDS,
     "VPCLMULQDQ and AVX-512 F, BW and VL on x86-64"},
};

const engine *find(crc32_impl impl)
{
    for (const engine &e : engines)
        if (e.impl == impl)
            return &e;
    return nullptr;
}

bool available(const engine &e)
{
    return e.fn && bch_cpu_has(e.needs);
}

const engine *best()
{
    const engine *b = &engines[0];
    for (const engine &e : engines)
        if (available(e))
            b = &e;
    return b;
}

// The engine in use; null until the first call picks the best (every
// thread that gets there picks the same).
std::atomic<const engine *> chosen{nullptr};

const engine *current()
{
    const engine *e = chosen.load(std::memory_order_relaxed);
    if (!e) {
        e = best();
        chosen.store(e, std::memory_order_relaxed);
    }
    return e;
}

}  // namespace

const uint32_t (*crc32_slice_tables())[256] { return tables().t; }

void crc32_table_init() { (void)tables(); }

uint32_t crc32_byte_update(uint32_t c, const uint8_t *p, size_t len)
{
    const uint32_t *t = tables().t[0];
    for (size_t i = 0; i < len; i++)
        c = t[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return c;
}

uint32_t crc32_slice16_update(uint32_t c, const uint8_t *p, size_t len)
{
    const uint32_t(*t)[256] = tables().t;
    for (; len >= 16; p += 16, len -= 16)
        c = word(t, le32(p) ^ c, 12) ^ word(t, le32(p + 4), 8) ^ word(t, le32(p + 8), 4) ^
            word(t, le32(p + 12), 0);
    if (len >= 8) {
        c = word(t, le32(p) ^ c, 4) ^ word(t, le32(p + 4), 0);
        p += 8;
        len -= 8;
    }
    if (len >= 4) {
        c = word(t, le32(p) ^ c, 0);
        p += 4;
        len -= 4;
    }
    for (; len > 0; p++, len--)
        c = t[0][(c ^ *p) & 0xFF] ^ (c >> 8);
    return c;
}

uint32_t crc32_bytes(const void *data, size_t len) { return current()->fn(data, len); }

crc32_fn crc32_engine(crc32_impl impl)
{
    const engine *e = impl == CRC32_AUTO ? current() : find(impl);
    return e && available(*e) ? e->fn : nullptr;
}

const char *crc32_engine_name(crc32_impl impl)
{
    const engine *e = impl == CRC32_AUTO ? current() : find(impl);
    return e ? e->name : "unknown";
}

const char *crc32_engine_needs(crc32_impl impl)
{
    const engine *e = find(impl);
    if (!e)
        return "nothing";
    return e->fn ? e->needs_text : "an x86-64 build";
}

int crc32_set_impl(crc32_impl impl)
{
    if (impl == CRC32_AUTO) {
        chosen.store(best(), std::memory_order_relaxed);
        return 0;
    }
    const engine *e = find(impl);
    if (!e || !available(*e))
        return -1;
    chosen.store(e, std::memory_order_relaxed);
    return 0;
}

crc32_impl crc32_get_impl() { return current()->impl; }
