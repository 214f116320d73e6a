// The byte-wise remainder register, its table and the bit-wise LFSR step
// the table is built from.
#include "bch/field/remainder.h"

#include <cstring>
#include <new>

#include "bch/alloc.h"
#include "bch/field/generator.h"

// Divides a block by g(x) in a left-aligned shift register. The table builder first puts g(x) into
// register order, then runs the bit step over every byte value to fill the rows, so the generator
// must be complete before the rows are built. bch_remainder feeds whole bytes through those rows
// and the leftover parity bits through the bit step, into a register the caller owns.
bch_remainder_table *bch_remainder_table_new(const bch_code *code)
{
    if (bch_alloc_should_fail())
        return nullptr;
    // The braces zero the generator, which the loop below only ORs bits into.
    bch_remainder_table_ptr table(new (std::nothrow) bch_remainder_table{});
    if (!table)
        return nullptr;
    int pbits = code->parity_bits;
    int pbytes = static_cast<int>(bch_parity_bytes(code));
    table->code = code;
    table->parity_bits = pbits;
    table->parity_bytes = pbytes;
    table->rows = bch_new_array<uint8_t>(size_t{256} * pbytes);
    if (!table->rows)
        return nullptr;

    // The stored entry is least significant bit first; the register wants the
    // coefficient of x^i at position parity_bits - 1 - i, first bit highest.
    const uint8_t *entry = bch_generator_bits + code->gen_offset;
    for (int i = 0; i < pbits; ++i) {
        if (entry[i / 8] & (1u << (i % 8))) {
            // With pbits = 12, i = 0 gives p = 11, which is mask 0x10 of byte 1.
            int p = pbits - 1 - i;
            table->generator[p / 8] |= static_cast<uint8_t>(0x80u >> (p % 8));
        }
    }

    for (int v = 0; v < 256; ++v) {
        uint8_t *row = &table->rows[size_t(v) * pbytes];
        for (int k = 7; k >= 0; --k)
            bch_remainder_bit_step(row, (v >> k) & 1, table->generator, pbytes);
    }
    return table.release();
}

void bch_remainder_table_free(bch_remainder_table *table) { delete table; }

void bch_remainder_byte_step(uint8_t *reg, uint8_t byte, const bch_remainder_table *table)
{
    int b = table->parity_bytes;
    // The row is picked before the loop overwrites reg[0].
    const uint8_t *row = &table->rows[size_t(byte ^ reg[0]) * b];
    // Ascending order matters: reg[i + 1] must still hold its old value when it moves down.
    for (int i = 0; i < b - 1; ++i)
        reg[i] = reg[i + 1] ^ row[i];
    reg[b - 1] = row[b - 1];
}

void bch_remainder_bit_step(uint8_t *reg, int bit, const uint8_t *generator, int parity_bytes)
{
    // Saved first, because the shift below discards this bit.
    int out = reg[0] >> 7;
    for (int i = 0; i < parity_bytes - 1; ++i)
        reg[i] = static_cast<uint8_t>((reg[i] << 1) | (reg[i + 1] >> 7));
    reg[parity_bytes - 1] = static_cast<uint8_t>(reg[parity_bytes - 1] << 1);
    if (out != bit)
        for (int i = 0; i < parity_bytes; ++i)
            reg[i] ^= generator[i];
}

void bch_remainder(const uint8_t *data, uint64_t data_len, const uint8_t *parity,
                   const bch_remainder_table *table, uint8_t *reg)
{
    std::memset(reg, 0, static_cast<size_t>(table->parity_bytes));
    for (uint64_t i = 0; i < data_len; ++i)
        bch_remainder_byte_step(reg, data[i], table);
    int whole = table->parity_bits / 8;
    for (int i = 0; i < whole; ++i)
        bch_remainder_byte_step(reg, parity[i], table);
    int r = table->parity_bits % 8;
    // For parity_bits = 12, whole is 1 and k runs 7 to 4; when r is 0, parity[whole] is never
    // read.
    for (int k = 7; k > 7 - r; --k)
        bch_remainder_bit_step(reg, (parity[whole] >> k) & 1, table->generator,
                               table->parity_bytes);
}
