// The per-code codec cache and the block decoder that runs on it.
//
// Same results as the reference decoder (reference.cc), by faster means:
// - the intact check is the group remainders (remainder_fast.h), by the
//   carry-less multiply engine or the word-wide tables;
// - a damaged block takes its t odd syndromes from those remainders, runs
//   Berlekamp-Massey with products by table, and finds the locator's roots
//   without walking the positions (roots.h);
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
#include "bch/gf.h"
#include "bch/reference.h"

namespace {

using codec_ptr = std::unique_ptr<bch_codec>;

// cache[id - 1] is published once built; builds hold the mutex, so lookups
// of built codecs take no lock.
std::atomic<bch_codec *> cache[BCH_CODE_COUNT];
std::mutex build_mutex;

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
    bch_quadratic_init(&c->quad, code->m);
    return c;
}

}  // namespace

bch_codec *bch_codec_get(const bch_code *code)
{
    std::atomic<bch_codec *> &slot = cache[code->poly - 1];
    bch_codec *c = slot.load(std::memory_order_acquire);
    if (c)
        return c;
    std::lock_guard<std::mutex> lock(build_mutex);
    c = slot.load(std::memory_order_relaxed);
    if (!c) {
        c = codec_new(code).release();
        slot.store(c, std::memory_order_release);
    }
    return c;
}

int bch_codec_prepare(const bch_code *code)
{
    if (!bch_codec_get(code))
        return -1;
    return gf_keep_field(code->m) ? 0 : -1;
}

void bch_codec_cache_clear()
{
    std::lock_guard<std::mutex> lock(build_mutex);
    for (std::atomic<bch_codec *> &slot : cache)
        delete slot.exchange(nullptr);
}

int bch_codec_decode_block(const bch_codec *codec, const uint8_t *block, uint64_t data_len,
                           uint8_t *out_data, int32_t *out_corrected)
{
    const bch_code *code = codec->code;
    const bch_fast_remainder *fr = &codec->fast;
    uint64_t rem[BCH_MAX_GROUPS];
    bch_get_remainder_engine()->groups(fr, block, data_len + codec->parity_bytes, rem);
    uint64_t any = 0;
    for (int k = 0; k < fr->groups; ++k)
        any |= rem[k];
    if (any == 0) {
        if (out_data && data_len > 0)
            std::memcpy(out_data, block, data_len);
        *out_corrected = 0;
        return 0;
    }

    const gf_field *field = gf_get_field(code->m);
    if (!field)
        return -1;
    const uint32_t n = field->n;
    const int t = code->t;
    uint32_t syndromes[2 * BCH_MAX_T];
    bch_syndromes_from_groups(fr, rem, t, field, syndromes);
    uint32_t lambda[BCH_MAX_T + 1] = {0};
    int L = bch_error_locator_table(syndromes, t, field, lambda);
    if (L <= 0 || L > t)
        return -1;
    uint32_t roots[BCH_MAX_T + 1];
    if (bch_locator_roots(lambda, L, field, &codec->quad, roots) != L)
        return -1;

    const uint64_t N = 8 * data_len + uint64_t(code->parity_bits);
    uint32_t e[BCH_MAX_T + 1];
    for (int r = 0; r < L; ++r) {
        e[r] = (n - field->log_table[roots[r]]) % n;
        if (e[r] >= N)
            return -1;
    }
    for (int i = 1; i < 2 * t; i += 2) {
        uint32_t s = syndromes[i - 1];
        for (int r = 0; r < L; ++r)
            s ^= field->exp_table[(uint64_t(i) * e[r]) % n];
        if (s != 0)
            return -1;
    }
    if (out_data && data_len > 0) {
        std::memcpy(out_data, block, data_len);
        for (int r = 0; r < L; ++r) {
            uint64_t j = N - 1 - e[r];
            if (j < 8 * data_len)
                out_data[j / 8] ^= static_cast<uint8_t>(0x80u >> (j % 8));
        }
    }
    *out_corrected = L;
    return 0;
}

int bch_decode_block(const uint8_t *block, uint64_t block_size, uint64_t data_len,
                     const bch_code *code, uint8_t *out_data, int32_t *out_corrected)
{
    if (!bch_block_size_fits(block_size, data_len, code))
        return -1;
    // Longer than a full block is not a block of the layout; the reference
    // decoder knows what to make of it, and the codec's working copy is
    // sized for full blocks.
    if (data_len > bch_block_data_bytes(code))
        return bch_decode_block_reference(block, block_size, data_len, code, out_data,
                                          out_corrected);
    bch_codec *codec = bch_codec_get(code);
    if (!codec)
        return -1;
    int32_t count = 0;
    if (bch_codec_decode_block(codec, block, data_len, out_data, &count) != 0)
        return -1;
    if (out_corrected)
        *out_corrected = count;
    return 0;
}
