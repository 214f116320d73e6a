// Numbers as printf formats them, faster where a report prints many.
#pragma once

#include <cstddef>

// Writes value as printf's "%.3g" does (C locale) into out, 0-terminated, and
// returns its length.  out must hold 32 bytes.  Several times as fast as
// printf: a report of many entries prints several numbers per line.
size_t format_3g(char *out, double value);

// The same through std::to_chars, which the standard binds to printf's
// output: the reference the fast path is tested against.
size_t format_3g_reference(char *out, double value);

// The same for "%.17g", the form of the JSON report's numbers.
size_t format_17g(char *out, double value);
size_t format_17g_reference(char *out, double value);

// Writes value as printf's "%llu" does into out (24 bytes), 0-terminated,
// and returns its length.
size_t format_u64(char *out, unsigned long long value);
