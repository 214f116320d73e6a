// Small helpers shared by the codec tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bch/bch.h"
#include "bch/intact/remainder_fast.h"

inline constexpr uint64_t TEST_SEED = 0x0dd5eed5u;

// Every remainder engine the codec knows, whether or not this machine has it.
inline constexpr bch_remainder_impl all_remainder_impls[] = {
    BCH_REMAINDER_TABLE, BCH_REMAINDER_CLMUL, BCH_REMAINDER_VPCLMUL256, BCH_REMAINDER_VPCLMUL512};

// Bytes from a hex string such as "61 62 63"; spaces are ignored.
inline std::vector<uint8_t> hex_bytes(const std::string &text)
{
    std::vector<uint8_t> out;
    std::string digits;
    for (char c : text)
        if (c != ' ')
            digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string to_hex(const uint8_t *data, size_t len)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < len; ++i) {
        if (i)
            s += ' ';
        s += digits[data[i] >> 4];
        s += digits[data[i] & 15];
    }
    return s;
}
inline std::string to_hex(const std::vector<uint8_t> &v) { return to_hex(v.data(), v.size()); }

// Flips bit j of a block, j = 0 being the top bit of byte 0.
inline void flip_bit(uint8_t *block, uint64_t j) { block[j / 8] ^= static_cast<uint8_t>(0x80u >> (j % 8)); }

// The stored form of a payload, encoded by the codec's encoder.
std::vector<uint8_t> encode(const std::vector<uint8_t> &payload, const bch_code *code);
