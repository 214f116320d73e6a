// Stream size rules, summed counts, and the accelerator hook's defaults.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <thread>

#include "bch/accel.h"
#include "bch/codec.h"
#include "bch/field/gf.h"
#include "bch/force.h"
#include "bch/intact/remainder_fast.h"
#include "bch/stream.h"
#include "support.h"

namespace {
const bch_code *code1() { return bch_find_code(1); }  // K 15, B 1

std::vector<uint8_t> counting_payload(size_t size)
{
    std::vector<uint8_t> p(size);
    std::iota(p.begin(), p.end(), uint8_t{1});
    return p;
}

int decode(const std::vector<uint8_t> &stored, uint64_t payload_size, const bch_code *code,
           std::vector<uint8_t> *out, int64_t *count)
{
    out->assign(payload_size + 1, 0);
    return bch_decode_stream(stored.data(), stored.size(), payload_size, code, out->data(), count);
}
}  // namespace

// Encoded with the right size, then shortened or lengthened by one byte.
TEST(DecodeStream, StoredSizeMustMatchTheLayout)
{
    struct {
        uint64_t payload;
        uint64_t stored;  // bch_stored_size under code 1
    } cases[] = {{1, 2}, {14, 15}, {15, 16}, {16, 18}, {30, 32}, {31, 34}};
    for (const auto &c : cases) {
        SCOPED_TRACE("payload " + std::to_string(c.payload));
        std::vector<uint8_t> payload = counting_payload(c.payload);
        std::vector<uint8_t> stored = encode(payload, code1());
        ASSERT_EQ(stored.size(), c.stored);
        std::vector<uint8_t> out;
        int64_t count = -1;
        ASSERT_EQ(decode(stored, c.payload, code1(), &out, &count), 0);
        EXPECT_EQ(count, 0);
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), out.begin()));

        std::vector<uint8_t> shorter(stored.begin(), stored.end() - 1);
        EXPECT_EQ(decode(shorter, c.payload, code1(), &out, &count), -1);
        std::vector<uint8_t> longer = stored;
        longer.push_back(0);
        EXPECT_EQ(decode(longer, c.payload, code1(), &out, &count), -1);
    }
}

// The layout rule against bch_stored_size, and where that size wraps: a
// payload_size near 2^64 whose stored size wraps to 2 under code 1 does not
// fit, although the wrapped size equals the stored one.
TEST(LayoutFits, ExactlyTheUnwrappedStoredSize)
{
    const uint64_t wraps = 17293822569102704641u;
    ASSERT_EQ(bch_stored_size(wraps, code1()), 2u);
    struct {
        uint16_t code;
        uint64_t payload, stored;
        bool fits;
    } cases[] = {
        {1, 0, 1, true},          {1, 0, 0, false},      {1, 0, 2, false},
        {1, 15, 16, true},        {1, 16, 18, true},     {1, 16, 17, false},
        {1, 16, 19, false},       {1, 16, 15, false},    {1, wraps, 2, false},
        {1, UINT64_MAX, 0, false}, {82, 524200, 524376, true}, {82, 524200, 524375, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(bch_layout_fits(c.payload, c.stored, bch_find_code(c.code)), c.fits)
            << "code " << c.code << " payload " << c.payload << " stored " << c.stored;
    std::mt19937_64 rng(TEST_SEED);
    for (int i = 0; i < 2000; ++i) {
        const bch_code *code = &bch_code_table[rng() % BCH_CODE_COUNT];
        uint64_t payload = rng() % (uint64_t{1} << (rng() % 40));
        uint64_t stored = bch_stored_size(payload, code);
        ASSERT_TRUE(bch_layout_fits(payload, stored, code)) << payload;
        ASSERT_FALSE(bch_layout_fits(payload, stored + 1, code)) << payload;
        ASSERT_FALSE(bch_layout_fits(payload, stored - 1, code)) << payload;
    }
}

TEST(DecodeStream, EmptyPayload)
{
    std::vector<uint8_t> out;
    int64_t count = -1;
    EXPECT_EQ(decode({0x00}, 0, code1(), &out, &count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(decode({0x80}, 0, code1(), &out, &count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(decode({0x00, 0x00}, 0, code1(), &out, &count), -1);
    EXPECT_EQ(bch_decode_stream(nullptr, 0, 0, code1(), out.data(), &count), -1);
    // Code 82: 88 parity bytes, no data.
    std::vector<uint8_t> empty82(88, 0);
    empty82[5] ^= 0x10;
    EXPECT_EQ(decode(empty82, 0, bch_find_code(82), &out, &count), 0);
    EXPECT_EQ(count, 1);
}

TEST(DecodeStream, CountsSumOverBlocksAndOneBadBlockFailsAll)
{
    std::vector<uint8_t> payload = counting_payload(45);  // three full blocks
    std::vector<uint8_t> stored = encode(payload, code1());
    ASSERT_EQ(stored.size(), 48u);
    std::vector<uint8_t> out;
    int64_t count = -1;

    std::vector<uint8_t> damaged = stored;
    flip_bit(damaged.data(), 3);            // block 0, data
    flip_bit(damaged.data() + 32, 8 * 15);  // block 2, first parity bit
    ASSERT_EQ(decode(damaged, 45, code1(), &out, &count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), out.begin()));

    // A full code 1 block is a perfect Hamming code, so two flips there would
    // be miscorrected; the short last block "abc" with bits 0 and 15 flipped
    // has no codeword within one bit, and fails the whole stream.
    payload = counting_payload(33);
    payload[30] = 'a', payload[31] = 'b', payload[32] = 'c';
    stored = encode(payload, code1());
    ASSERT_EQ(to_hex(stored.data() + 32, 4), "61 62 63 46");
    flip_bit(stored.data() + 32, 0);
    flip_bit(stored.data() + 32, 15);
    EXPECT_EQ(decode(stored, 33, code1(), &out, &count), -1);
}

TEST(DecodeStream, ExactMultipleOfKHasNoEmptyTrailingBlock)
{
    for (int id : {1, 7}) {
        const bch_code *code = bch_find_code(id);
        const uint64_t K = bch_block_data_bytes(code), B = bch_parity_bytes(code);
        for (uint64_t blocks : {1u, 2u}) {
            std::vector<uint8_t> payload = counting_payload(blocks * K);
            std::vector<uint8_t> stored = encode(payload, code);
            ASSERT_EQ(stored.size(), blocks * (K + B));
            std::vector<uint8_t> out;
            EXPECT_EQ(decode(stored, payload.size(), code, &out, nullptr), 0);
            stored.resize(stored.size() + B, 0);  // an extra all-zero block is a codeword
            EXPECT_EQ(decode(stored, payload.size(), code, &out, nullptr), -1);
        }
        std::vector<uint8_t> out;
        EXPECT_EQ(decode(encode(counting_payload(K + 1), code), K + 1, code, &out, nullptr), 0);
    }
}

TEST(Accel, Defaults)
{
    EXPECT_EQ(bch_accel_get_mode(), uint32_t(BCH_ACCEL_AUTO));
    EXPECT_EQ(bch_accel_available(), 0);
    uint8_t out[1];
    int64_t count = 0;
    EXPECT_EQ(bch_accel_decode_stream(nullptr, 0, 0, code1(), out, &count), -2);

    EXPECT_EQ(bch_accel_set_mode(3), -1);
    EXPECT_EQ(bch_accel_get_mode(), uint32_t(BCH_ACCEL_AUTO));
    for (uint32_t mode : {BCH_ACCEL_ALWAYS, BCH_ACCEL_NEVER, BCH_ACCEL_AUTO}) {
        ASSERT_EQ(bch_accel_set_mode(mode), 0);
        EXPECT_EQ(bch_accel_get_mode(), mode);
        EXPECT_EQ(bch_accel_set_mode(0xFFFFFFFFu), -1);
        EXPECT_EQ(bch_accel_get_mode(), mode);
    }

    const std::pair<uint32_t, uint64_t> thresholds[] = {
        {1, 16u << 20}, {15, 16u << 20}, {16, 8u << 20}, {31, 8u << 20}, {32, 4u << 20}};
    for (const auto &[t, bytes] : thresholds)
        EXPECT_EQ(bch_accel_threshold(t), bytes) << "t " << t;
}

// With the backend always asked for, the work still falls to the processor.
TEST(Accel, AlwaysModeStillDecodesOnTheProcessor)
{
    std::vector<uint8_t> payload = counting_payload(20);
    std::vector<uint8_t> stored = encode(payload, code1());
    flip_bit(stored.data(), 5);
    ASSERT_EQ(bch_accel_set_mode(BCH_ACCEL_ALWAYS), 0);
    std::vector<uint8_t> out;
    int64_t count = -1;
    int r = decode(stored, 20, code1(), &out, &count);
    ASSERT_EQ(bch_accel_set_mode(BCH_ACCEL_AUTO), 0);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(count, 1);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), out.begin()));
}

// The chunked decoder against the one-shot decoder: the same outcome, count
// and payload for every size rule, with damage in random blocks, whatever
// the chunk size; its per-block histogram adds up to the count.
TEST(StreamDecoder, SameOutcomesAsOneShot)
{
    std::mt19937_64 rng(TEST_SEED);
    SCOPED_TRACE("seed " + std::to_string(TEST_SEED));
    for (int id : {1, 2, 7, 20}) {
        const bch_code *code = bch_find_code(id);
        const uint64_t K = bch_block_data_bytes(code), B = bch_parity_bytes(code);
        for (uint64_t payload_size : {uint64_t{0}, uint64_t{1}, K - 1, K, K + 1, 3 * K, 3 * K + 2}) {
            std::vector<uint8_t> payload = counting_payload(payload_size);
            std::vector<uint8_t> good = encode(payload, code);
            for (int variant = 0; variant < 12; ++variant) {
                SCOPED_TRACE("code " + std::to_string(id) + " payload " +
                             std::to_string(payload_size) + " variant " + std::to_string(variant));
                std::vector<uint8_t> stored = good;
                if (variant == 1)
                    stored.pop_back();
                if (variant == 2)
                    stored.push_back(0);
                if (variant == 3)
                    stored.clear();
                if (variant >= 4) {
                    // 0 to t + 1 flips in each of up to two random blocks.
                    const uint64_t size = std::min(K, std::max<uint64_t>(payload_size, 1)) + B;
                    const uint64_t blocks = stored.size() / size + 1;
                    for (int b = 0; b < 2; ++b) {
                        uint64_t first = (rng() % blocks) * size;
                        uint64_t last = std::min<uint64_t>(first + size, stored.size());
                        if (first >= last)
                            continue;
                        int flips = static_cast<int>(rng() % (code->t + 2));
                        for (int k = 0; k < flips; ++k)
                            flip_bit(stored.data() + first, rng() % (8 * (last - first)));
                    }
                }
                std::vector<uint8_t> want;
                int64_t want_count = -1;
                int want_r = decode(stored, payload_size, code, &want, &want_count);

                for (uint64_t max_chunk : {uint64_t{1}, K + B, 3 * (K + B) + 1, uint64_t{1} << 30}) {
                    SCOPED_TRACE("chunk " + std::to_string(max_chunk));
                    std::vector<uint8_t> got(payload_size + 1, 0);
                    bch_stream_decoder d;
                    bch_stream_begin(&d, code, stored.size(), payload_size);
                    uint64_t pos = 0, out_pos = 0;
                    while (uint64_t len = bch_stream_next_chunk(&d, max_chunk)) {
                        ASSERT_LE(pos + len, stored.size());
                        bool ok = d.failed == 0;
                        uint64_t before = d.payload_left;
                        bch_stream_feed(&d, stored.data() + pos, len, got.data() + out_pos);
                        if (ok)
                            out_pos += before - d.payload_left;
                        pos += len;
                    }
                    EXPECT_EQ(pos, stored.size()) << "every stored byte is offered";
                    int64_t count = -1;
                    int r = bch_stream_finish(&d, &count);
                    ASSERT_EQ(r, want_r);
                    if (r != 0)
                        continue;
                    EXPECT_EQ(count, want_count);
                    EXPECT_EQ(got, want);
                    uint64_t blocks = 0;
                    int64_t sum = 0;
                    uint32_t max = 0;
                    for (int k = 0; k <= 32; ++k) {
                        blocks += d.hist[k];
                        sum += k * int64_t(d.hist[k]);
                        if (d.hist[k])
                            max = k;
                    }
                    EXPECT_EQ(blocks, d.blocks);
                    EXPECT_EQ(d.blocks, payload_size == 0 ? 1 : (payload_size + K - 1) / K);
                    EXPECT_EQ(sum, count);
                    EXPECT_EQ(d.max_block, max);
                }
            }
        }
    }
}

// Entries whose codes alternate between fields (m 22, 7 and 13) decode as
// each does alone, and the second round builds no field at all.
TEST(DecodeStream, MixedCodesKeepTheirFields)
{
    const int ids[] = {78, 2, 24};
    struct entry {
        const bch_code *code;
        std::vector<uint8_t> payload, stored;
        int flips;
    };
    std::vector<entry> entries;
    std::mt19937_64 rng(TEST_SEED);
    for (int i = 0; i < 6; ++i) {
        entry e;
        e.code = bch_find_code(ids[i % 3]);
        e.payload = counting_payload(40 + i);
        e.stored = encode(e.payload, e.code);
        e.flips = 1 + i % 2;
        for (int k = 0; k < e.flips; ++k)
            flip_bit(e.stored.data(), 8 * k + rng() % 8);
        entries.push_back(e);
    }
    uint64_t builds = 0;
    for (int round = 0; round < 2; ++round) {
        for (const entry &e : entries) {
            std::vector<uint8_t> out;
            int64_t count = -1;
            ASSERT_EQ(decode(e.stored, e.payload.size(), e.code, &out, &count), 0);
            EXPECT_EQ(count, e.flips);
            EXPECT_TRUE(std::equal(e.payload.begin(), e.payload.end(), out.begin()));
        }
        if (round == 0)
            builds = gf_field_build_count();
    }
    EXPECT_EQ(gf_field_build_count(), builds);
}

// With keep_going the decoder maps the damage: every block is tried, each
// failing one is counted (and the first one's offset kept), the others are
// decoded as the single-block decoder decodes them, and finish still fails.
// Without it the decoder stops at the first failure.
TEST(StreamDecoder, KeepGoingCountsFailedBlocksAndDecodesTheRest)
{
    std::mt19937_64 rng(TEST_SEED);
    SCOPED_TRACE("seed " + std::to_string(TEST_SEED));
    for (int id : {2, 20, 44}) {
        const bch_code *code = bch_find_code(id);
        const uint64_t K = bch_block_data_bytes(code), B = bch_parity_bytes(code);
        const uint64_t payload_size = 5 * K + K / 2;  // six blocks, the last one short
        std::vector<uint8_t> stored = encode(counting_payload(payload_size), code);
        // Blocks 1 and 3 overwritten with noise, the others with a few flips.
        for (uint64_t b = 0; b < 6; ++b) {
            uint64_t first = b * (K + B), size = std::min(K + B, stored.size() - first);
            if (b == 1 || b == 3)
                for (uint64_t i = 0; i < size; ++i)
                    stored[first + i] = static_cast<uint8_t>(rng());
            else
                for (uint64_t k = 0; k < b % (code->t + 1); ++k)
                    flip_bit(stored.data() + first, rng() % (8 * size));
        }
        // What each block gives alone.
        uint64_t want_failed = 0, want_first = 0, want_blocks = 0;
        int64_t want_sum = 0;
        for (uint64_t b = 0; b < 6; ++b) {
            uint64_t first = b * (K + B), size = std::min(K + B, stored.size() - first);
            int32_t c = 0;
            if (bch_decode_block(stored.data() + first, size, size - B, code, nullptr, &c) == 0) {
                want_blocks++;
                want_sum += c;
            } else if (want_failed++ == 0) {
                want_first = first;
            }
        }
        ASSERT_GT(want_failed, 0u) << "code " << id;

        for (int keep_going : {0, 1}) {
            for (uint64_t max_chunk : {uint64_t{1}, 2 * (K + B) + 1, uint64_t{1} << 30}) {
                SCOPED_TRACE("code " + std::to_string(id) + " keep_going " +
                             std::to_string(keep_going) + " chunk " + std::to_string(max_chunk));
                bch_stream_decoder d;
                ASSERT_EQ(bch_stream_begin(&d, code, stored.size(), payload_size), 0);
                d.keep_going = keep_going;
                uint64_t pos = 0;
                while (uint64_t len = bch_stream_next_chunk(&d, max_chunk)) {
                    bch_stream_feed(&d, stored.data() + pos, len, nullptr);
                    pos += len;
                }
                EXPECT_EQ(pos, stored.size());
                int64_t count = -1;
                EXPECT_EQ(bch_stream_finish(&d, &count), -1);
                EXPECT_EQ(count, -1);
                if (!keep_going) {
                    EXPECT_EQ(d.failed_blocks, 0u);
                    EXPECT_LT(d.blocks, want_blocks);
                    continue;
                }
                EXPECT_EQ(d.failed, 0);
                EXPECT_EQ(d.failed_blocks, want_failed);
                EXPECT_EQ(d.first_failed, want_first);
                EXPECT_EQ(d.blocks, want_blocks);
                EXPECT_EQ(d.corrected, want_sum);
                uint64_t in_hist = 0;
                for (uint64_t h : d.hist)
                    in_hist += h;
                EXPECT_EQ(in_hist, want_blocks);
            }
        }
    }
}

constexpr uint64_t MiB = uint64_t{1} << 20;

// Feeds every stored byte to a decoder begun on it, in chunks of at most
// max_chunk, writing the payload to out.
void feed_all(bch_stream_decoder *d, const bch_code *code, const std::vector<uint8_t> &stored,
              uint64_t payload_size, int keep_going, uint64_t max_chunk, uint8_t *out)
{
    ASSERT_EQ(bch_stream_begin(d, code, stored.size(), payload_size), 0);
    d->keep_going = keep_going;
    uint64_t pos = 0, out_pos = 0;
    while (uint64_t len = bch_stream_next_chunk(d, max_chunk)) {
        const uint64_t before = d->payload_left;
        bch_stream_feed(d, stored.data() + pos, len, out + out_pos);
        out_pos += before - d->payload_left;
        pos += len;
    }
    ASSERT_EQ(pos, stored.size());
}

// The stream decoder checks runs of full blocks in batches of up to 64 and
// decodes only the blocks the engine flags.  Against the single-block
// decoder, block by block: runs that end just before, at and after batch
// boundaries, with and without a final short block, intact, with
// correctable damage at batch edges, and with a block that does not decode
// in the middle of a batch; with and without keep_going, under every
// engine this machine has, whatever the chunk size.
TEST(StreamDecoder, BatchesDecodeAsBlockByBlock)
{
    std::mt19937_64 rng(TEST_SEED);
    SCOPED_TRACE("seed " + std::to_string(TEST_SEED));
    for (int id : {1, 2, 3, 5, 7, 11, 16}) {
        const bch_code *code = bch_find_code(id);
        const uint64_t K = bch_block_data_bytes(code), B = bch_parity_bytes(code);
        for (uint64_t full : {2, 15, 16, 17, 63, 64, 65, 129}) {
            for (uint64_t rest : {uint64_t{0}, uint64_t{1}, K - 1}) {
                const uint64_t payload_size = full * K + rest;
                const uint64_t blocks = full + (rest != 0);
                std::vector<uint8_t> payload(payload_size);
                for (auto &b : payload)
                    b = uint8_t(rng());
                const std::vector<uint8_t> good = encode(payload, code);
                for (int variant = 0; variant < 3; ++variant) {
                    // 0 intact; 1 up to t flips in the blocks at batch edges
                    // and in random ones; 2 that, and one block of noise in
                    // the middle of a batch.
                    std::vector<uint8_t> stored = good;
                    for (uint64_t b = 0; variant > 0 && b < blocks; ++b) {
                        const uint64_t first = b * (K + B);
                        const uint64_t size = std::min(K + B, stored.size() - first);
                        if (variant == 2 && b == full / 2) {
                            for (uint64_t i = 0; i < size; ++i)
                                stored[first + i] = uint8_t(rng());
                            continue;
                        }
                        if (b % 64 == 0 || b % 64 == 63 || b + 1 == blocks || rng() % 3 == 0)
                            for (uint64_t k = 0, n = 1 + rng() % code->t; k < n; ++k)
                                flip_bit(stored.data() + first, rng() % (8 * size - 1));
                    }
                    // Block by block: outcome, counts and the output bytes.
                    std::vector<uint8_t> want_out(payload_size, 0);
                    uint64_t want_hist[BCH_MAX_T + 1] = {}, want_failed = 0, want_first = 0;
                    int64_t want_sum = 0;
                    uint64_t stop = blocks;  // the first block that fails
                    for (uint64_t b = 0; b < blocks; ++b) {
                        const uint64_t first = b * (K + B);
                        const uint64_t size = std::min(K + B, stored.size() - first);
                        int32_t c = 0;
                        if (bch_decode_block(stored.data() + first, size, size - B, code,
                                             want_out.data() + b * K, &c) == 0) {
                            want_hist[c]++;
                            want_sum += c;
                        } else if (want_failed++ == 0) {
                            want_first = first;
                            stop = b;
                        }
                    }
                    for (bch_remainder_impl impl : all_remainder_impls) {
                        if (!bch_remainder_engine_of(impl))
                            continue;
                        ASSERT_EQ(bch_force_paths({.remainder = impl}), 0);
                        for (int keep_going : {0, 1}) {
                            for (uint64_t max_chunk : {uint64_t{1}, 5 * (K + B), MiB}) {
                                SCOPED_TRACE("code " + std::to_string(id) + " blocks " +
                                             std::to_string(blocks) + " rest " +
                                             std::to_string(rest) + " variant " +
                                             std::to_string(variant) + " engine " +
                                             std::to_string(impl) + " keep_going " +
                                             std::to_string(keep_going) + " chunk " +
                                             std::to_string(max_chunk));
                                std::vector<uint8_t> got(payload_size, 0);
                                bch_stream_decoder d;
                                feed_all(&d, code, stored, payload_size, keep_going, max_chunk,
                                         got.data());
                                int64_t count = -1;
                                const int r = bch_stream_finish(&d, &count);
                                ASSERT_EQ(r, want_failed == 0 ? 0 : -1);
                                const uint64_t good_blocks = keep_going ? blocks : stop;
                                uint64_t decoded = 0;
                                for (uint64_t h : want_hist)
                                    decoded += h;
                                if (r == 0 || keep_going) {
                                    EXPECT_EQ(d.blocks, decoded);
                                    EXPECT_EQ(d.corrected, want_sum);
                                    EXPECT_TRUE(std::equal(std::begin(d.hist), std::end(d.hist),
                                                           std::begin(want_hist)));
                                    EXPECT_EQ(d.failed_blocks, keep_going ? want_failed : 0);
                                    if (want_failed != 0) {
                                        EXPECT_EQ(d.first_failed, want_first);
                                    }
                                }
                                // Every block up to the first failure, and with
                                // keep_going every block that decodes, is written.
                                for (uint64_t b = 0; b < good_blocks; ++b) {
                                    const uint64_t first = b * (K + B);
                                    int32_t c = 0;
                                    const uint64_t size = std::min(K + B, stored.size() - first);
                                    if (bch_decode_block(stored.data() + first, size, size - B,
                                                         code, nullptr, &c) != 0)
                                        continue;
                                    const uint64_t D = size - B;
                                    ASSERT_TRUE(std::equal(got.begin() + b * K,
                                                           got.begin() + b * K + D,
                                                           want_out.begin() + b * K))
                                        << "block " << b;
                                }
                            }
                        }
                    }
                    bch_force_paths({});
                }
            }
        }
    }
}

// Several threads decoding at once, each its own streams, share the caches:
// the codecs, fields and tables they build on first use (here raced for),
// after bch_codec_prepare too, which builds no field (m 22's is 32 MiB),
// and the engine choice.  Every thread gets what one thread alone gets.
TEST(StreamDecoder, ThreadsShareTheCaches)
{
    const int ids[] = {2, 20, 38, 57, 81};
    struct job {
        const bch_code *code;
        std::vector<uint8_t> stored;
        uint64_t payload_size;
    };
    std::vector<job> jobs;
    std::mt19937_64 rng(TEST_SEED);
    for (int id : ids) {
        job j;
        j.code = bch_find_code(id);
        const uint64_t K = bch_block_data_bytes(j.code), B = bch_parity_bytes(j.code);
        j.payload_size = 3 * K + 5;
        j.stored = encode(counting_payload(j.payload_size), j.code);
        for (uint64_t b = 0; b < 4; ++b)
            for (int k = 0; k < j.code->t; ++k)
                flip_bit(j.stored.data() + b * (K + B), 8 * uint64_t(k) + rng() % 8);
        jobs.push_back(j);
    }
    for (int prepared = 0; prepared < 2; ++prepared) {
        SCOPED_TRACE(prepared ? "prepared" : "built on first use");
        bch_codec_cache_clear();
        // Every field that may be released is.
        gf_set_cache_budget(1);
        gf_set_cache_budget(0);
        if (prepared) {
            const bool kept = gf_field_cached(22);
            for (const job &j : jobs) {
                ASSERT_EQ(bch_codec_prepare(j.code), 0);
            }
            if (!kept) {
                EXPECT_FALSE(gf_field_cached(22));
            }
        }
        std::vector<int64_t> got(jobs.size() * 8, -1);
        std::vector<std::thread> threads;
        for (size_t th = 0; th < 8; ++th)
            threads.emplace_back([&, th] {
                const job &j = jobs[th % jobs.size()];
                std::vector<uint8_t> out(j.payload_size);
                int64_t count = -1;
                if (bch_decode_stream(j.stored.data(), j.stored.size(), j.payload_size, j.code,
                                      out.data(), &count) == 0)
                    got[th] = count;
            });
        for (std::thread &t : threads)
            t.join();
        for (size_t th = 0; th < 8; ++th)
            EXPECT_EQ(got[th], int64_t{4} * jobs[th % jobs.size()].code->t) << "thread " << th;
    }
}
