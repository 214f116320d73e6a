// The per-code codec cache and the block decoder that runs on it.
//
// Same results as the reference decoder (reference.cc), by faster means:
// - the intact check is the group remainders (remainder_fast.h), by the
//   carry-less multiply engine or the word-wide tables;
// - a damaged block takes its t odd syndromes from those remainders, runs
//   (damaged/syndromes.h), runs Berlekamp-Massey with products by table
//   (damaged/berlekamp_massey.h), and finds the locator's roots without
//   walking the positions (damaged/roots.h);
// - a root beta = alpha^-e is bit j = N - 1 - e, accepted only when all L
//   roots are distinct and every e < N, as the reference's bounded Chien
//   search demands;
// - the final check needs no second pass over the block: the corrected word
//   c + sum x^e is a codeword exactly when its odd syndromes
//   S_i + sum alpha^(i e) vanish, g being the product of the minimal
//   polynomials of those alpha^i.
// Tables belong to the cached codec, so a block allocates nothing.
#include "bch/codec.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "bch/alloc.h"
#include "bch/damaged/berlekamp_massey.h"
#include "bch/damaged/roots.h"
#include "bch/damaged/syndromes.h"
#include "bch/field/gf.h"
#include "bch/reference/reference.h"

namespace {

using codec_ptr = std::unique_ptr<bch_codec>;

// cache[id - 1] is published once built; builds hold the mutex, so lookups
// of built codecs take no lock.
std::atomic<bch_codec *> cache[BCH_CODE_COUNT];
std::mutex build_mutex;
// short_full[id]: the short-block tables of a built codec whose full blocks
// fill the 16-byte frame, else null; one load where a decode starts.
std::atomic<const bch_short_tables *> short_full[BCH_CODE_COUNT + 1];

codec_ptr codec_new(const bch_code *code)
{
    if (bch_alloc_should_fail())
        return nullptr;
    codec_ptr c(new (std::nothrow) bch_codec{});
    if (!c)
        return nullptr;
    c->code = code;
    c->data_bytes = bch_block_data_bytes(code);
    c->parity_bytes = bch_parity_bytes(code);
    if (bch_fast_remainder_init(&c->fast, code) != 0)
        return nullptr;
    if (bch_short_tables_fit(code, &c->fast)) {
        c->short_tables = bch_short_tables_new(code, &c->fast);
        if (!c->short_tables)
            return nullptr;
    }
    return c;
}

// bch_codec_get for a codec not built yet.
__attribute__((noinline)) bch_codec *codec_build(const bch_code *code)
{
    std::atomic<bch_codec *> &slot = cache[code->poly - 1];
    std::lock_guard<std::mutex> lock(build_mutex);
    bch_codec *c = slot.load(std::memory_order_relaxed);
    if (!c) {
        c = codec_new(code).release();
        slot.store(c, std::memory_order_release);
        const bch_short_tables *s = c ? c->short_tables.get() : nullptr;
        if (s && s->full_data_bytes != 0) {
            bch_short_gfni_publish(code, s);
            short_full[code->poly].store(s, std::memory_order_release);
        }
    }
    return c;
}

// bch_codec_get, inline where a block decode starts.
inline bch_codec *codec_of(const bch_code *code)
{
    bch_codec *c = cache[code->poly - 1].load(std::memory_order_acquire);
    return c ? c : codec_build(code);
}

}  // namespace

bch_codec *bch_codec_get(const bch_code *code) { return codec_of(code); }

namespace {

// The syndrome tables of codec, built on first use; null when memory runs
// out.
const uint64_t *syndrome_table(const bch_codec *codec, const gf_field *field)
{
    const uint64_t *table = codec->syndrome_table.load(std::memory_order_acquire);
    if (table)
        return table;
    std::lock_guard<std::mutex> lock(build_mutex);
    bch_codec *c = const_cast<bch_codec *>(codec);
    if (!c->syndrome_rows) {
        std::unique_ptr<uint64_t[]> rows =
            bch_new_array<uint64_t>(bch_syndrome_table_entries(&codec->fast, codec->code->m));
        if (!rows)
            return nullptr;
        bch_syndrome_table_build(&codec->fast, codec->code->t, field, rows.get());
        c->syndrome_rows = std::move(rows);
        c->syndrome_table.store(c->syndrome_rows.get(), std::memory_order_release);
    }
    return c->syndrome_rows.get();
}

// The positions e of the roots (root alpha^-e, bit N - 1 - e) written to e;
// L when all of them lie in the block and the corrected word is a codeword,
// else -1.  log and exp are the field's tables, or their 16-bit copies.
template <class T>
int check_positions(const uint32_t *syndromes, int t, const uint32_t *roots, int L, uint64_t N,
                    uint32_t n, const T *log, const T *exp, uint32_t *e)
{
    for (int r = 0; r < L; ++r) {
        const uint32_t l = log[roots[r]];
        e[r] = l == 0 ? 0 : n - l;
        if (e[r] >= N)
            return -1;
    }
    // The corrected word is a codeword exactly when S_i + sum alpha^(i e)
    // vanishes for every odd i; alpha^(i e) by steps of alpha^(2 e).
    uint32_t step[BCH_MAX_T], at[BCH_MAX_T];
    for (int r = 0; r < L; ++r) {
        at[r] = e[r];
        step[r] = e[r] + e[r] >= n ? e[r] + e[r] - n : e[r] + e[r];
    }
    for (int i = 1; i < 2 * t; i += 2) {
        uint32_t s = syndromes[i - 1];
        for (int r = 0; r < L; ++r) {
            s ^= exp[at[r]];
            at[r] = at[r] + step[r] >= n ? at[r] + step[r] - n : at[r] + step[r];
        }
        if (s != 0)
            return -1;
    }
    return L;
}

// The error positions e (bit N - 1 - e of the block) of a damaged block, the
// fast way; returns their number L, or -1 for an uncorrectable block.
int error_positions(const bch_codec *codec, const uint64_t *rem, uint64_t N, uint32_t *e)
{
    const bch_code *code = codec->code;
    // A field that threads share must not be released under them.
    const gf_field *field = codec->shared.load(std::memory_order_acquire)
                                ? gf_keep_field(code->m)
                                : gf_get_field(code->m);
    if (!field)
        return -1;
    const uint64_t *table = syndrome_table(codec, field);
    if (!table)
        return -1;
    const uint32_t n = field->n;
    const int t = code->t;
    uint32_t syndromes[2 * BCH_MAX_T];
    bch_syndromes_from_groups(&codec->fast, table, rem, t, field, syndromes);
    if (t == 1) {
        // Lambda = 1 + S_1 x, whose root alpha^-e has e = log S_1; the
        // corrected word's syndrome S_1 + alpha^e is 0 by construction.
        if (syndromes[0] == 0)
            return -1;
        e[0] = field->log_table[syndromes[0]];
        return e[0] < N ? 1 : -1;
    }
    uint32_t lambda[BCH_MAX_T + 1];
    const int L = bch_error_locator_table(syndromes, t, field, lambda);
    if (L <= 0 || L > t)
        return -1;
    const bch_root_tables *tables = bch_root_tables_get(code->m);
    uint32_t roots[BCH_MAX_T];
    if (!tables || bch_locator_roots(lambda, L, field, tables, roots) != L)
        return -1;
    // The 16-bit tables where the field has them: the damaged blocks of a
    // long run then keep fewer tables in the caches.
    if (tables->log16)
        return check_positions(syndromes, t, roots, L, N, n, tables->log16.get(),
                               tables->exp16.get(), e);
    return check_positions(syndromes, t, roots, L, N, n, field->log_table.get(),
                           field->exp_table.get(), e);
}

}  // namespace

int bch_codec_prepare(const bch_code *code)
{
    bch_codec *codec = bch_codec_get(code);
    if (!codec)
        return -1;
    codec->shared.store(true, std::memory_order_release);
    return 0;
}

void bch_codec_cache_clear()
{
    std::lock_guard<std::mutex> lock(build_mutex);
    bch_short_gfni_clear();
    for (std::atomic<const bch_short_tables *> &slot : short_full)
        slot.store(nullptr, std::memory_order_relaxed);
    for (std::atomic<bch_codec *> &slot : cache)
        delete slot.exchange(nullptr);
}

namespace {

// memcpy, with the data of the shortest blocks (8 to 16 bytes) copied by
// two fixed-size moves instead of a library call.
void copy_data(uint8_t *out, const uint8_t *in, uint64_t n)
{
    if (n >= 8 && n <= 16) {
        std::memcpy(out, in, 8);
        std::memcpy(out + n - 8, in + n - 8, 8);
    } else if (n > 0) {
        std::memcpy(out, in, n);
    }
}

// bch_codec_decode_with for any code.
int decode_from_groups(const bch_codec *codec, const uint8_t *block, uint64_t data_len,
                       const uint64_t *rem, uint8_t *out_data, int32_t *out_corrected)
{
    uint64_t any = 0;
    for (int k = 0; k < codec->fast.groups; ++k)
        any |= rem[k];
    if (any == 0) {
        if (out_data)
            copy_data(out_data, block, data_len);
        *out_corrected = 0;
        return 0;
    }
    const uint64_t N = 8 * data_len + uint64_t(codec->code->parity_bits);
    uint32_t e[BCH_MAX_T];
    const int L = error_positions(codec, rem, N, e);
    if (L < 0)
        return -1;
    if (out_data && data_len > 0) {
        copy_data(out_data, block, data_len);
        for (int r = 0; r < L; ++r) {
            const uint64_t j = N - 1 - e[r];
            if (j < 8 * data_len)
                out_data[j / 8] ^= static_cast<uint8_t>(0x80u >> (j % 8));
        }
    }
    *out_corrected = L;
    return 0;
}

// bch_codec_decode_with for a code with short-block tables s, from the top
// r16 of its one remainder: a damaged block of t = 1 takes its error
// position from the table, the same e = log S_1 as error_positions finds.
inline int decode_short(const bch_codec *codec, const bch_short_tables *s, const uint8_t *block,
                        uint64_t data_len, uint32_t r16, uint8_t *out_data,
                        int32_t *out_corrected)
{
    if (r16 == 0) {
        if (out_data)
            copy_data(out_data, block, data_len);
        *out_corrected = 0;
        return 0;
    }
    if (s->t != 1) {
        const uint64_t rem = uint64_t{r16} << 48;
        return decode_from_groups(codec, block, data_len, &rem, out_data, out_corrected);
    }
    const uint64_t N = 8 * data_len + uint64_t(codec->code->parity_bits);
    const uint64_t p = s->position[r16 >> s->position_shift];
    if (p == 0 || p > N)
        return -1;
    if (out_data && data_len > 0) {
        copy_data(out_data, block, data_len);
        const uint64_t j = N - p;  // bit N - 1 - e
        if (j < 8 * data_len)
            out_data[j / 8] ^= static_cast<uint8_t>(0x80u >> (j % 8));
    }
    *out_corrected = 1;
    return 0;
}

}  // namespace

int bch_codec_decode_with(const bch_codec *codec, const uint8_t *block, uint64_t data_len,
                          const uint64_t *rem, uint8_t *out_data, int32_t *out_corrected)
{
    if (const bch_short_tables *s = codec->short_tables.get())
        return decode_short(codec, s, block, data_len, uint32_t(rem[0] >> 48), out_data,
                            out_corrected);
    return decode_from_groups(codec, block, data_len, rem, out_data, out_corrected);
}

int bch_codec_decode_block(const bch_codec *codec, const uint8_t *block, uint64_t data_len,
                           uint8_t *out_data, int32_t *out_corrected)
{
    const uint64_t len = data_len + codec->parity_bytes;
    if (const bch_short_tables *s = codec->short_tables.get())
        return decode_short(codec, s, block, data_len, bch_short_remainder(s, block, len),
                            out_data, out_corrected);
    uint64_t rem[BCH_MAX_GROUPS];
    bch_get_remainder_engine()->groups(&codec->fast, block, len, rem);
    return decode_from_groups(codec, block, data_len, rem, out_data, out_corrected);
}

namespace {

// bch_decode_block for any block but an intact full one of a built codec
// with short-block tables.
__attribute__((noinline)) int decode_block_checked(const uint8_t *block, uint64_t block_size,
                                                   uint64_t data_len, const bch_code *code,
                                                   uint8_t *out_data, int32_t *out_corrected)
{
    if (!bch_block_size_fits(block_size, data_len, code))
        return -1;
    // Longer than a full block is not a block of the layout; the reference
    // decoder knows what to make of it, and the codec's working copy is
    // sized for full blocks.
    if (data_len > bch_block_data_bytes(code))
        return bch_decode_block_reference(block, block_size, data_len, code, out_data,
                                          out_corrected);
    const bch_codec *codec = codec_of(code);
    if (!codec)
        return -1;
    int32_t count = 0;
    if (bch_codec_decode_block(codec, block, data_len, out_data, &count) != 0)
        return -1;
    if (out_corrected)
        *out_corrected = count;
    return 0;
}

}  // namespace

int bch_short_decode_damaged(const uint8_t *block, uint32_t r16, uint64_t data_len,
                             const bch_code *code, uint8_t *out_data, int32_t *out_corrected)
{
    const bch_codec *codec = codec_of(code);
    int32_t count = 0;
    if (decode_short(codec, codec->short_tables.get(), block, data_len, r16, out_data, &count) !=
        0)
        return -1;
    if (out_corrected)
        *out_corrected = count;
    return 0;
}

namespace {

// bch_decode_block for a full block of a short code by the table rows
// (rem8 or rem16); the arguments stand as bch_short_decode_full_gfni has
// them.
template <class T>
__attribute__((noinline)) int decode_full_by_rows(const uint8_t *block, const T (*rows)[256],
                                                  uint64_t data_len, const bch_code *code,
                                                  uint8_t *out_data, int32_t *out_corrected)
{
    const uint32_t r16 = bch_short_rows(rows, block, BCH_SHORT_BLOCK_BYTES)
                         << (sizeof(T) == 1 ? 8 : 0);
    return bch_short_decode_full(block, r16, data_len, code, out_data, out_corrected);
}

}  // namespace

int bch_decode_block(const uint8_t *block, uint64_t block_size, uint64_t data_len,
                     const bch_code *code, uint8_t *out_data, int32_t *out_corrected)
{
    // A full block of a short code (its sizes match exactly, so they fit
    // the code) goes straight to its intact check, every other block to the
    // checks that a full block cannot fail; each a tail call, so that the
    // intact full block's path is a few instructions and no frame.
#if BCH_X86_ENGINES
    if (code == bch_short_gfni.code.load(std::memory_order_acquire) &&
        block_size == BCH_SHORT_BLOCK_BYTES && data_len == bch_short_gfni.data_bytes)
        return bch_short_decode_full_gfni(block, block_size, data_len, code, out_data,
                                          out_corrected);
#endif
    const bch_short_tables *s = short_full[code->poly].load(std::memory_order_acquire);
    if (s && block_size == BCH_SHORT_BLOCK_BYTES && data_len == s->full_data_bytes) {
        if (s->byte_rows)
            return decode_full_by_rows(block, s->rem8, data_len, code, out_data, out_corrected);
        return decode_full_by_rows(block, s->rem16, data_len, code, out_data, out_corrected);
    }
    return decode_block_checked(block, block_size, data_len, code, out_data, out_corrected);
}
