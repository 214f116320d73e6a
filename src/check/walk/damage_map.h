// The damage map of an archive (--html): its bytes cut into at most
// DAMAGE_MAP_MAX_CELLS cells of equal size, each holding the worst codeword
// outcome seen in it and which taken entries touch it.  A fixed array,
// filled while decoding, so its size never depends on the archive's size or
// entry count.  Decoding threads merge their codewords into the cells at
// once (relaxed atomic maxima and sums, so the order does not matter); the
// entries are told by the walking thread alone.
#pragma once

#include <atomic>
#include <cstdint>

#include "archive/archive.h"

inline constexpr uint32_t DAMAGE_MAP_MAX_CELLS = 4096;
inline constexpr uint64_t DAMAGE_MAP_NO_ENTRY = UINT64_MAX;

// A cell's worst codeword outcome, in rising order of severity.
enum damage_state : uint8_t {
    damage_unchecked = 0, // no codeword of a taken entry decoded here
    damage_clean = 1,
    damage_corrected = 2,
    damage_at_risk = 3, // margin_risk_level(t) or more bits corrected
    damage_failed = 4,
};

struct damage_cell {
    std::atomic<uint8_t> state{damage_unchecked};
    // Most corrected bits over t of a decoded codeword, as (k / t scaled,
    // k, t) packed so that the largest number is the worst ratio.
    std::atomic<uint32_t> worst{0};
    std::atomic<uint64_t> failed{0}; // codewords that did not decode
    // Taken entries whose bytes (header or stored) touch the cell, as
    // ordinals in file order (the row indices of a run's rows), and how many
    // of them start in it; first_start is where the first starts, in
    // 1/65536 of the cell.
    uint64_t first_entry = DAMAGE_MAP_NO_ENTRY;
    uint64_t last_entry = DAMAGE_MAP_NO_ENTRY;
    uint64_t starts = 0;
    uint16_t first_start = 0;
};

struct damage_map {
    uint64_t size = 0;       // archive bytes mapped
    uint64_t cell_bytes = 1; // bytes per cell; the last cell may hold fewer
    uint32_t cells = 0;
    uint64_t entries = 0;    // taken entries told so far
    damage_cell cell[DAMAGE_MAP_MAX_CELLS];
};

// Empties the map and cuts an archive of size bytes into cells (one cell for
// an empty or unsized archive).
void damage_map_reset(damage_map *map, uint64_t size);

// The cell of archive offset at; offsets past the end fall in the last cell.
uint32_t damage_map_cell_of(const damage_map *map, uint64_t at);

// Codewords of a t-bit code in [offset, offset + len): decoded of them
// decoded, with at most worst bits corrected in one, and failed did not.
// Thread-safe.
void damage_map_codewords(damage_map *map, uint64_t offset, uint64_t len, int t,
                          uint64_t decoded, uint32_t worst, uint64_t failed);

// The next taken entry in file order: its header at header_offset, its
// stored bytes from stored_offset for h->stored_size bytes.  Walking thread
// only.
void damage_map_entry(damage_map *map, const entry_header *h, uint64_t header_offset,
                      uint64_t stored_offset);

// The packed worst value of a cell as its bits corrected and t; both 0 while
// no codeword decoded.
void damage_worst_split(uint32_t worst, uint32_t *k, uint32_t *t);
