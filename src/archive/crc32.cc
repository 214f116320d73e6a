// Table-driven CRC-32, one byte per step.
#include "archive/crc32.h"

namespace {
uint32_t table[256];
bool table_built = false;
}

void crc32_table_init()
{
    if (table_built)
        return;
    // Entry i is the register after byte i is shifted out, low bit first: 0x80 becomes 1 after
    // seven shifts, and the eighth leaves 0xEDB88320.
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++)
            c = (c >> 1) ^ ((c & 1) ? 0xEDB88320u : 0u);
        table[i] = c;
    }
    table_built = true;
}

uint32_t crc32_bytes(const void *data, size_t len)
{
    // The loop would give 0 here too, since the two inversions cancel.
    if (len == 0)
        return 0;
    crc32_table_init();
    const unsigned char *p = static_cast<const unsigned char *>(data);
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < len; i++)
        c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}
