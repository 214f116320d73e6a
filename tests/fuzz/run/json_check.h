// A strict JSON well-formedness checker (RFC 8259 grammar) for the report
// fuzzer.  Bytes 0x80 to 0xFF are accepted inside strings as they are: entry
// names are written byte for byte and need not be UTF-8.
#pragma once

#include <cstddef>

// True when text[0..n) is exactly one JSON value, with white space allowed
// around it.
bool json_well_formed(const char *text, size_t n);
