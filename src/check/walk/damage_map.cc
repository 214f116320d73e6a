// The damage map's cells: a fixed array merged into by every decoding
// thread, and the entries' extents told by the walking thread.
#include "check/walk/damage_map.h"

#include <algorithm>

#include "check/walk/rows.h"

namespace {

// A failed exchange reloads old, so the loop tries again only while v is still larger and ends
// without a store once another thread has put in as much or more.
template <typename T> void atomic_max(std::atomic<T> &a, T v)
{
    T old = a.load(std::memory_order_relaxed);
    while (old < v && !a.compare_exchange_weak(old, v, std::memory_order_relaxed)) {
    }
}

// k / t in 1/1024 above k and t, so that the largest packed value is the
// worst ratio (and, among equal ratios, the most bits).
uint32_t pack_worst(uint32_t k, uint32_t t)
{
    // t must not be 0. For k = 3 and t = 8 the ratio is 384, packed as 0x01800308.
    return (k * 1024 / t) << 16 | (k & 0xff) << 8 | (t & 0xff);
}

} // namespace

void damage_map_reset(damage_map *map, uint64_t size)
{
    map->size = size;
    // Rounded up, so that the count below stays within the array: 10000 bytes give cells of 3
    // bytes, 3334 of them.
    map->cell_bytes = std::max<uint64_t>(1, (size + DAMAGE_MAP_MAX_CELLS - 1) / DAMAGE_MAP_MAX_CELLS);
    map->cells = static_cast<uint32_t>(std::max<uint64_t>(1, (size + map->cell_bytes - 1) / map->cell_bytes));
    map->entries = 0;
    for (damage_cell &c : map->cell) {
        c.state.store(damage_unchecked, std::memory_order_relaxed);
        c.worst.store(0, std::memory_order_relaxed);
        c.failed.store(0, std::memory_order_relaxed);
        c.first_entry = c.last_entry = DAMAGE_MAP_NO_ENTRY;
        c.starts = 0;
        c.first_start = 0;
    }
}

uint32_t damage_map_cell_of(const damage_map *map, uint64_t at)
{
    // Needs a map that was reset: with cells still 0, cells - 1 would wrap.
    return static_cast<uint32_t>(std::min<uint64_t>(at / map->cell_bytes, map->cells - 1));
}

void damage_map_codewords(damage_map *map, uint64_t offset, uint64_t len, int t,
                          uint64_t decoded, uint32_t worst, uint64_t failed)
{
    // pack_worst divides by t.
    if (t < 1)
        return;
    uint8_t state = damage_clean;
    if (failed > 0)
        state = damage_failed;
    else if (worst > 0 && static_cast<int>(worst) >= margin_risk_level(t))
        state = damage_at_risk;
    else if (worst > 0)
        state = damage_corrected;
    const uint32_t packed = pack_worst(worst, static_cast<uint32_t>(t));
    const uint32_t first = damage_map_cell_of(map, offset);
    // The last cell is inclusive; an empty piece still counts in the cell of its offset.
    const uint32_t last = damage_map_cell_of(map, offset + (len > 0 ? len - 1 : 0));
    for (uint32_t i = first; i <= last; i++) {
        damage_cell &c = map->cell[i];
        atomic_max(c.state, state);
        // A clean codeword packs to t alone, not 0, so a worst of 0 means that none decoded.
        if (decoded > 0)
            atomic_max(c.worst, packed);
    }
    // A failure counts once, in the cell where its piece begins.
    if (failed > 0)
        map->cell[first].failed.fetch_add(failed, std::memory_order_relaxed);
}

void damage_map_entry(damage_map *map, const entry_header *h, uint64_t header_offset,
                      uint64_t stored_offset)
{
    const uint64_t ordinal = map->entries++;
    const uint64_t end = stored_offset + h->stored_size;
    const uint32_t first = damage_map_cell_of(map, header_offset);
    const uint32_t last = damage_map_cell_of(map, end > header_offset ? end - 1 : header_offset);
    damage_cell &start = map->cell[first];
    if (start.starts++ == 0) {
        const uint64_t into = header_offset - std::min(header_offset, uint64_t{first} * map->cell_bytes);
        // An offset past the end lands in the last cell and can lie beyond its width, hence the
        // cap. 1024 bytes into a cell of 4096 give 16384.
        start.first_start = static_cast<uint16_t>(
            std::min<uint64_t>(65535, (into << 16) / map->cell_bytes));
    }
    for (uint32_t i = first; i <= last; i++) {
        damage_cell &c = map->cell[i];
        // Entries come in file order, so the first ordinal stays and the last is overwritten.
        if (c.first_entry == DAMAGE_MAP_NO_ENTRY)
            c.first_entry = ordinal;
        c.last_entry = ordinal;
    }
}

// Drops the ratio in the upper 16 bits: 0x01800308 gives 3 and 8.
void damage_worst_split(uint32_t worst, uint32_t *k, uint32_t *t)
{
    *k = worst >> 8 & 0xff;
    *t = worst & 0xff;
}
