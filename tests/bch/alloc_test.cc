// Memory exhaustion inside the codec fails the call and leaks nothing.
#include <gtest/gtest.h>

#include "bch/alloc.h"
#include "bch/codec.h"
#include "bch/encode.h"
#include "bch/field/gf.h"
#include "bch/stream.h"
#include "support.h"

namespace {
struct seam_reset {
    ~seam_reset() { bch_alloc_fail_after(-1); }
};
}  // namespace

// A damaged block under a code and a field that are not cached takes the
// codec's tables and the field's.  Failing any one of those allocations
// fails the decode and writes nothing; once they are granted, the codec is
// cached and later blocks, intact or damaged, allocate nothing at all.
TEST(OutOfMemory, EveryAllocationOfADamagedBlockDecode)
{
    seam_reset reset;
    const bch_code *code = bch_find_code(5);
    std::vector<uint8_t> block = hex_bytes("61 62 63 E7 00");
    flip_bit(block.data(), 10);
    uint8_t out[3] = {0xA5, 0xA5, 0xA5};
    int granted = 0;
    for (;; ++granted) {
        ASSERT_NE(gf_get_field(7), nullptr);
        bch_codec_cache_clear();
        bch_alloc_fail_after(granted);
        int32_t count = -1;
        int r = bch_decode_block(block.data(), block.size(), 3, code, out, &count);
        bch_alloc_fail_after(-1);
        if (r == 0) {
            EXPECT_EQ(count, 1);
            break;
        }
        ASSERT_EQ(r, -1);
        EXPECT_EQ(to_hex(out, 3), "A5 A5 A5") << "written on failure";
        ASSERT_LT(granted, 40);
    }
    EXPECT_GE(granted, 4) << "codec, its table, the table's rows, and the field";
    EXPECT_EQ(to_hex(out, 3), "61 62 63");

    bch_alloc_fail_after(0);
    int32_t count = -1;
    EXPECT_EQ(bch_decode_block(block.data(), block.size(), 3, code, out, &count), 0);
    EXPECT_EQ(count, 1);
    std::vector<uint8_t> intact = hex_bytes("61 62 63 E7 00");
    EXPECT_EQ(bch_decode_block(intact.data(), intact.size(), 3, code, out, &count), 0);
    EXPECT_EQ(count, 0);
}

// A field build that runs out of memory releases the other fields, the
// largest first, and tries again; failing still, it returns null, and the
// next request builds from nothing.
TEST(OutOfMemory, FailedFieldBuildReleasesTheOthers)
{
    seam_reset reset;
    gf_set_cache_budget(1);  // a cache with no field but kept ones
    gf_set_cache_budget(0);
    ASSERT_NE(gf_get_field(8), nullptr);
    ASSERT_NE(gf_get_field(7), nullptr);
    bch_alloc_fail_after(1);
    EXPECT_EQ(gf_get_field(9), nullptr);
    bch_alloc_fail_after(-1);
    EXPECT_FALSE(gf_field_cached(8));
    EXPECT_FALSE(gf_field_cached(7));
    EXPECT_FALSE(gf_field_cached(9));
    uint64_t builds = gf_field_build_count();
    const gf_field *f = gf_get_field(8);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(gf_field_build_count(), builds + 1);
    EXPECT_EQ(f->exp_table[8], 0x2Bu);
}

TEST(OutOfMemory, StreamAndEncoderFail)
{
    seam_reset reset;
    const bch_code *code = bch_find_code(1);
    std::vector<uint8_t> payload(40, 0x5A);
    std::vector<uint8_t> stored = encode(payload, code);
    flip_bit(stored.data() + 16, 3);
    std::vector<uint8_t> out(40);
    int64_t count = -1;
    bch_codec_cache_clear();
    bch_alloc_fail_after(0);
    EXPECT_EQ(bch_decode_stream(stored.data(), stored.size(), 40, code, out.data(), &count), -1);
    bch_stream_decoder d;
    EXPECT_EQ(bch_stream_begin(&d, code, stored.size(), 40), -1);
    EXPECT_EQ(bch_stream_next_chunk(&d, 1000), stored.size()) << "a failed decoder still reads";
    EXPECT_EQ(bch_stream_feed(&d, stored.data(), stored.size(), nullptr), -1);
    EXPECT_EQ(bch_stream_finish(&d, &count), -1);
    EXPECT_EQ(bch_encode_stream(payload.data(), 40, code, stored.data()), -1);

    // With the codec and the field cached, a whole stream allocates nothing.
    bch_alloc_fail_after(-1);
    stored = encode(payload, code);
    flip_bit(stored.data() + 16, 3);
    ASSERT_EQ(bch_decode_stream(stored.data(), stored.size(), 40, code, out.data(), &count), 0);
    bch_alloc_fail_after(0);
    count = -1;
    EXPECT_EQ(bch_decode_stream(stored.data(), stored.size(), 40, code, out.data(), &count), 0);
    EXPECT_EQ(count, 1);
}
