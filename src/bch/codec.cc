// The per-code codec cache and the block decoder that runs on it.
//
// Same steps and results as the reference decoder of decode.cc: remainder
// check, syndromes, Berlekamp-Massey, root finding restricted to the block's
// own positions, flips, and a final remainder check.  The difference is the
// lifecycle: tables and the working copy belong to the cached codec, so a
// block allocates nothing.
#include "bch/codec.h"

#include <cstring>
#include <new>

#include "bch/alloc.h"
#include "bch/decode.h"
#include "bch/gf.h"

namespace {

struct codec_deleter {
    void operator()(bch_codec *c) const { delete c; }
};
using codec_ptr = std::unique_ptr<bch_codec, codec_deleter>;

codec_ptr cache[BCH_CODE_COUNT];

constexpr int LOCATOR_SIZE = 33;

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
    c->bytes.reset(bch_remainder_table_new(code));
    if (!c->bytes)
        return nullptr;
    c->work = bch_new_array<uint8_t>(size_t{c->data_bytes} + c->parity_bytes);
    if (!c->work)
        return nullptr;
    return c;
}

}  // namespace

bch_codec *bch_codec_get(const bch_code *code)
{
    codec_ptr &slot = cache[code->poly - 1];
    if (!slot)
        slot = codec_new(code);
    return slot.get();
}

void bch_codec_cache_clear()
{
    for (codec_ptr &c : cache)
        c.reset();
}

int bch_codec_decode_block(bch_codec *codec, const uint8_t *block, uint64_t data_len,
                           uint8_t *out_data, int32_t *out_corrected)
{
    const bch_code *code = codec->code;
    const uint32_t B = codec->parity_bytes;
    uint8_t reg[BCH_MAX_PARITY_BYTES];
    bch_remainder(block, data_len, block + data_len, codec->bytes.get(), reg);
    bool intact = true;
    for (uint32_t i = 0; i < B; ++i)
        intact = intact && reg[i] == 0;
    if (intact) {
        if (out_data && data_len > 0)
            std::memcpy(out_data, block, data_len);
        *out_corrected = 0;
        return 0;
    }

    const int m = code->m;
    const gf_field *field = gf_get_field(m);
    if (!field)
        return -1;
    const uint32_t n = field->n;
    const uint32_t prim_poly = field->prim_poly;
    const int t = code->t;
    const int pbits = code->parity_bits;

    uint32_t syndromes[64];
    for (int i = 1; i <= 2 * t; ++i) {
        uint32_t v = gf_poly_eval(reg, pbits, field->exp_table[i % n], prim_poly, m);
        uint64_t k = (uint64_t(pbits) * uint64_t(i)) % n;
        uint32_t f = k != 0 ? field->exp_table[n - k] : 1;
        syndromes[i - 1] = gf_mul(v, f, field);
    }
    uint32_t lambda[LOCATOR_SIZE] = {0};
    int L = bch_error_locator(syndromes, t, m, prim_poly, field, lambda);
    if (L <= 0 || L > t)
        return -1;

    const uint64_t N = 8 * data_len + uint64_t(pbits);
    uint64_t roots[LOCATOR_SIZE];
    int found = bch_chien_search_reference(lambda, L, N, field, roots);
    if (found != L)
        return -1;

    uint8_t *work = codec->work.get();
    std::memcpy(work, block, data_len + B);
    for (int r = 0; r < found; ++r)
        work[roots[r] / 8] ^= static_cast<uint8_t>(0x80u >> (roots[r] % 8));
    bch_remainder(work, data_len, work + data_len, codec->bytes.get(), reg);
    for (uint32_t i = 0; i < B; ++i)
        if (reg[i] != 0)
            return -1;
    if (out_data && data_len > 0)
        std::memcpy(out_data, work, data_len);
    *out_corrected = found;
    return 0;
}

int bch_decode_block(const uint8_t *block, uint64_t block_size, uint64_t data_len,
                     const bch_code *code, uint8_t *out_data, int32_t *out_corrected)
{
    if (out_corrected)
        *out_corrected = 0;
    const uint32_t B = bch_parity_bytes(code);
    // Written so that a huge data_len cannot wrap the sum.
    if (block_size < B || block_size - B != data_len)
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
