// Numbers as printf formats them, faster where a report prints many.
#pragma once

#include <cstddef>

// Writes value as printf's "%.3g" does (C locale) into out, 0-terminated, and
// returns its length.  out must hold 32 bytes.
size_t format_3g(char *out, double value);

// The same through std::to_chars, which the standard binds to printf's
// output: the reference the fast path is tested against.
size_t format_3g_reference(char *out, double value);
