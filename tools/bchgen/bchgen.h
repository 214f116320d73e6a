// The rule that gives every code's generator polynomial, and the source text
// of the generated table src/bch/field/generator_bits.cc.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The generator entries of all codes, concatenated in code id order: for code
// (m, t) the product of the distinct minimal polynomials of alpha^1 ..
// alpha^(2t) over GF(2), parity_bits + 1 coefficient bits, bit i of the entry
// in byte i / 8 under the mask 1 << (i % 8) being the coefficient of x^i.
std::vector<uint8_t> bchgen_generator_bits();

// The complete text of src/bch/field/generator_bits.cc for the given bytes.
std::string bchgen_render_source(const std::vector<uint8_t> &bytes);
