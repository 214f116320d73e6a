// CRC-32 of IEEE 802.3 and zlib (reflected polynomial 0xEDB88320).
#pragma once

#include <cstddef>
#include <cstdint>

// Builds the 256-entry table once; later calls do nothing.
void crc32_table_init();
// CRC-32 of a byte range; 0 for an empty range.
uint32_t crc32_bytes(const void *data, size_t len);
