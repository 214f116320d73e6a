// Text from the archive on a terminal: entry names may hold any byte, and a
// control byte reaching a terminal moves the cursor, clears the screen or
// forges a line of the report.
#pragma once

#include <cstddef>
#include <string>

// The length of the valid UTF-8 sequence at p (n bytes left, n >= 1), or 0
// when the bytes there do not begin one: overlong forms, surrogates, code
// points above U+10FFFF and sequences cut short are invalid.
size_t utf8_length(const unsigned char *p, size_t n);

// Replaces with '?', in place, every byte of text[0, len) that is not part of
// a printable, valid UTF-8 character: C0 controls, DEL, the C1 controls
// U+0080 to U+009F (also as raw bytes 0x80 to 0x9F) and each byte of an
// invalid sequence (overlong, surrogate, above U+10FFFF or cut short).  One
// '?' per byte, so the text keeps its length and a table its column widths.
void mask_for_terminal(char *text, size_t len);

// The name as a report shows it: as stored, or, when terminal is set, masked
// in a copy held by *copy (valid until *copy changes).
const char *shown_name(const char *name, bool terminal, std::string *copy);
