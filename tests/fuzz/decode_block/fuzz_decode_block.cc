// Fuzz target: the block decoder on arbitrary blocks of the codes with a
// small field (m <= 11), so that every execution stays fast.
//
// Input: byte 0 picks the code, byte 1 the mode, the rest is the block.
//   - As given: a success must hand back the data of a codeword (re-encoded,
//     its remainder is zero) that lies exactly out_corrected <= t bit flips
//     from the input, and the reference decoder must agree in every output.
//   - Mode bit 0 set: the data bytes are encoded and (mode >> 1) % (t + 1)
//     distinct code bits, picked from the input, are flipped: the decoder
//     must restore the data and count exactly those flips.
//   - Blocks shorter than the parity and sizes that do not add up must fail.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "bch/bch.h"
#include "bch/codec.h"
#include "bch/encode.h"
#include "bch/field/remainder.h"
#include "bch/reference/reference.h"

namespace {

constexpr int MAX_M = 11;

std::vector<const bch_code *> small_codes()
{
    std::vector<const bch_code *> codes;
    for (const bch_code &c : bch_code_table)
        if (c.m <= MAX_M)
            codes.push_back(&c);
    return codes;
}

void check(bool ok)
{
    if (!ok)
        std::abort();
}

// Bit j of a block, most significant first: the code bits are the
// first 8 * data_len + parity_bits, the padding comes after them.
int bit(const uint8_t *p, uint64_t j) { return (p[j / 8] >> (7 - j % 8)) & 1; }

// The stored block of data under code: the data bytes then their parity.
std::vector<uint8_t> encode_block(const uint8_t *data, uint64_t data_len, const bch_code *code)
{
    std::vector<uint8_t> block(data_len + bch_parity_bytes(code));
    check(bch_encode_stream(data, data_len, code, block.data()) == 0);
    return block;
}

bool is_codeword(const std::vector<uint8_t> &block, uint64_t data_len, const bch_code *code)
{
    bch_remainder_table *table = bch_remainder_table_new(code);
    check(table != nullptr);
    std::vector<uint8_t> reg(bch_parity_bytes(code));
    bch_remainder(block.data(), data_len, block.data() + data_len, table, reg.data());
    bch_remainder_table_free(table);
    for (uint8_t b : reg)
        if (b)
            return false;
    return true;
}

void decode_as_given(const uint8_t *block, uint64_t data_len, const bch_code *code)
{
    const uint64_t B = bch_parity_bytes(code);
    const uint64_t size = data_len + B;
    std::vector<uint8_t> out(data_len + 1, 0xA5), ref(data_len + 1, 0xA5);
    int32_t count = -7, ref_count = -7;
    int r = bch_decode_block(block, size, data_len, code, out.data(), &count);
    int rr = bch_decode_block_reference(block, size, data_len, code, ref.data(), &ref_count);
    check(r == rr);
    if (r != 0) {
        check(r == -1);
        for (uint8_t b : out) // out_data is not written on failure
            check(b == 0xA5);
        return;
    }
    check(count == ref_count && out == ref);
    check(count >= 0 && count <= code->t);

    std::vector<uint8_t> word = encode_block(out.data(), data_len, code);
    check(is_codeword(word, data_len, code));
    const uint64_t N = 8 * data_len + code->parity_bits;
    int32_t distance = 0;
    for (uint64_t j = 0; j < N; j++)
        distance += bit(block, j) != bit(word.data(), j);
    check(distance == count);
}

void decode_with_flips(const uint8_t *data, uint64_t data_len, const bch_code *code,
                       const uint8_t *picks, size_t npicks, unsigned flips)
{
    std::vector<uint8_t> block = encode_block(data, data_len, code);
    const uint64_t N = 8 * data_len + code->parity_bits;
    std::set<uint64_t> positions;
    // Positions come from the input bytes taken two at a time; a linear probe
    // keeps them distinct.
    for (size_t i = 0; positions.size() < flips; i++) {
        uint64_t v = i < npicks / 2 ? (picks[2 * i] | picks[2 * i + 1] << 8) : i * 7919;
        uint64_t j = v % N;
        while (positions.count(j))
            j = (j + 1) % N;
        positions.insert(j);
    }
    for (uint64_t j : positions)
        block[j / 8] ^= static_cast<uint8_t>(0x80 >> (j % 8));

    std::vector<uint8_t> out(data_len + 1);
    int32_t count = -7;
    check(bch_decode_block(block.data(), block.size(), data_len, code, out.data(), &count) == 0);
    check(count == static_cast<int32_t>(flips));
    check(std::memcmp(out.data(), data, data_len) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::vector<const bch_code *> codes = small_codes();
    if (size < 2)
        return 0;
    const bch_code *code = codes[data[0] % codes.size()];
    const unsigned mode = data[1];
    const uint8_t *rest = data + 2;
    const size_t len = size - 2;
    const uint64_t B = bch_parity_bytes(code);
    const uint64_t K = bch_block_data_bytes(code);
    uint8_t sink[1];

    if (mode & 1) {
        uint64_t data_len = len < K ? len : K;
        decode_with_flips(rest, data_len, code, rest + data_len, len - data_len,
                          (mode >> 1) % (code->t + 1u));
        return 0;
    }
    if (len < B) {
        check(bch_decode_block(rest, len, 0, code, sink, nullptr) == -1);
        return 0;
    }
    uint64_t data_len = len - B < K ? len - B : K;
    std::vector<uint8_t> scratch(data_len + 1);
    check(bch_decode_block(rest, data_len + B, data_len + 1, code, scratch.data(), nullptr) == -1);
    decode_as_given(rest, data_len, code);
    return 0;
}
