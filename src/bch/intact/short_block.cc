// The short-block tables (short_block.h), built from the portable table
// engine: each row is the remainder of a block holding one nonzero byte.
#include "bch/intact/short_block.h"

#include <cassert>
#include <new>

#include "bch/alloc.h"
#include "bch/x86/cpu_features.h"

std::atomic<bool> bch_short_use_gfni{false};
bch_short_gfni_slot bch_short_gfni;

namespace {

bool gfni_usable()
{
#if BCH_X86_ENGINES
    return bch_cpu_has(BCH_SHORT_GFNI_NEEDS);
#else
    return false;
#endif
}

// The processor's choice, made before main like the engines' features; a
// block decoded before it (in a static constructor) takes the tables.
[[maybe_unused]] const bool chosen_at_start_up = [] {
    bch_short_use_gfni.store(gfni_usable(), std::memory_order_relaxed);
    return true;
}();

// The bits of byte values that bit i of the linear byte map rows sums
// (rows[v] for byte v).
uint64_t sum_mask(const uint8_t *rows, int i)
{
    uint64_t mask = 0;
    for (int q = 0; q < 8; ++q)
        mask |= uint64_t((rows[1u << q] >> i) & 1) << q;
    return mask;
}

}  // namespace

void bch_short_gfni_publish(const bch_code *code, const bch_short_tables *s)
{
    if (!s->byte_rows || s->full_data_bytes == 0 ||
        bch_short_gfni.published.load(std::memory_order_relaxed) != nullptr)
        return;
    std::memcpy(bch_short_gfni.masks, s->masks, sizeof s->masks);
    bch_short_gfni.data_bytes = s->full_data_bytes;
    // Released, so that a later bch_short_impl_take on another thread
    // publishes the matrices with the code it takes from published.
    bch_short_gfni.published.store(code, std::memory_order_release);
    if (bch_short_use_gfni.load(std::memory_order_relaxed))
        bch_short_gfni.code.store(code, std::memory_order_release);
}

void bch_short_gfni_clear()
{
    bch_short_gfni.code.store(nullptr, std::memory_order_relaxed);
    bch_short_gfni.published.store(nullptr, std::memory_order_relaxed);
}

bool bch_short_impl_available(bch_short_impl impl)
{
    return impl != BCH_SHORT_GFNI || gfni_usable();
}

void bch_short_impl_take(bch_short_impl impl)
{
    const bool gfni = impl == BCH_SHORT_GFNI || (impl == BCH_SHORT_AUTO && gfni_usable());
    bch_short_use_gfni.store(gfni, std::memory_order_relaxed);
    bch_short_gfni.code.store(
        gfni ? bch_short_gfni.published.load(std::memory_order_acquire) : nullptr,
        std::memory_order_release);
}

bool bch_short_tables_fit(const bch_code *code, const bch_fast_remainder *fr)
{
    return bch_block_data_bytes(code) + bch_parity_bytes(code) <= BCH_SHORT_BLOCK_BYTES &&
           fr->groups == 1 && fr->wide_groups == 0 && fr->degree[0] <= 16;
}

std::unique_ptr<bch_short_tables> bch_short_tables_new(const bch_code *code,
                                                       const bch_fast_remainder *fr)
{
    if (!bch_short_tables_fit(code, fr) || bch_alloc_should_fail())
        return nullptr;
    std::unique_ptr<bch_short_tables> s(new (std::nothrow) bch_short_tables);
    if (!s)
        return nullptr;
    // Position j of the frame is the first byte of a block of 16 - j bytes;
    // the table engine clears the padding bits of its last byte.
    for (uint64_t j = 0; j < BCH_SHORT_BLOCK_BYTES; ++j) {
        uint8_t buf[BCH_SHORT_BLOCK_BYTES] = {};
        for (int v = 0; v < 256; ++v) {
            buf[0] = static_cast<uint8_t>(v);
            uint64_t rem = 0;
            bch_group_remainder_table(fr, buf, BCH_SHORT_BLOCK_BYTES - j, &rem);
            assert((rem & ((uint64_t{1} << 48) - 1)) == 0);
            s->rem16[j][v] = static_cast<uint16_t>(rem >> 48);
            s->rem8[j][v] = static_cast<uint8_t>(rem >> 56);
        }
    }
    s->byte_rows = fr->degree[0] <= 8;
    if (s->byte_rows)
        for (int h = 0; h < 2; ++h)
            for (int i = 0; i < 8; ++i)
                for (int k = 0; k < 8; ++k)
                    s->masks[h][i] |= sum_mask(s->rem8[8 * h + k], i) << (8 * k);
    s->t = code->t;
    if (bch_block_data_bytes(code) + bch_parity_bytes(code) == BCH_SHORT_BLOCK_BYTES) {
        s->full_data_bytes = bch_block_data_bytes(code);
        assert(s->full_data_bytes >= 8);  // as bch_short_decode_full takes it
    }
    if (code->t == 1) {
        // Code bit e (counted from the last code bit) is bit e + pad
        // from the end of the block, whatever the block's length.
        const int d = fr->degree[0];
        s->position_shift = 16 - d;
        s->position = bch_new_array<uint16_t>(size_t{1} << d);
        if (!s->position)
            return nullptr;
        const uint64_t frame_bits = 8 * BCH_SHORT_BLOCK_BYTES;
        for (uint64_t e = 0; e < code->n && e + uint64_t(fr->pad) < frame_bits; ++e) {
            const uint64_t bit = e + uint64_t(fr->pad);
            const uint32_t r = s->rem16[BCH_SHORT_BLOCK_BYTES - 1 - bit / 8][1u << (bit % 8)];
            uint16_t &slot = s->position[r >> s->position_shift];
            if (slot == 0)
                slot = static_cast<uint16_t>(1 + e);
        }
    }
    return s;
}
