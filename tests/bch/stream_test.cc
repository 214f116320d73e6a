// Stream size rules, summed counts, and the accelerator hook's defaults.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "bch/decode.h"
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
