// Masking of entry names for a terminal, and the UTF-8 rule it uses.
#include "check/output/terminal.h"

namespace {

bool continuation(unsigned char b) { return (b & 0xc0) == 0x80; }

} // namespace

// The ranges are those of RFC 3629: the second byte's range after E0, ED, F0
// and F4 excludes overlong forms, surrogates and code points above U+10FFFF.
size_t utf8_length(const unsigned char *p, size_t n)
{
    unsigned char b = p[0];
    size_t len;
    unsigned char lo = 0x80, hi = 0xbf; // range of the second byte
    if (b < 0x80)
        return 1;
    if (b >= 0xc2 && b <= 0xdf) {
        len = 2;
    } else if (b >= 0xe0 && b <= 0xef) {
        len = 3;
        if (b == 0xe0)
            lo = 0xa0;
        else if (b == 0xed)
            hi = 0x9f;
    } else if (b >= 0xf0 && b <= 0xf4) {
        len = 4;
        if (b == 0xf0)
            lo = 0x90;
        else if (b == 0xf4)
            hi = 0x8f;
    } else {
        return 0;
    }
    if (n < len || p[1] < lo || p[1] > hi)
        return 0;
    for (size_t i = 2; i < len; i++)
        if (!continuation(p[i]))
            return 0;
    return len;
}

void mask_for_terminal(char *text, size_t len)
{
    unsigned char *p = reinterpret_cast<unsigned char *>(text);
    size_t i = 0;
    while (i < len) {
        size_t n = utf8_length(p + i, len - i);
        // C1 controls are the two-byte characters C2 80 to C2 9F.
        bool printable = n == 1   ? p[i] >= 0x20 && p[i] != 0x7f
                         : n == 2 ? !(p[i] == 0xc2 && p[i + 1] < 0xa0)
                                  : n != 0;
        if (n == 0)
            n = 1; // an invalid byte; what follows it is looked at afresh
        if (!printable)
            for (size_t k = 0; k < n; k++)
                p[i + k] = '?';
        i += n;
    }
}

const char *shown_name(const char *name, bool terminal, std::string *copy)
{
    if (!terminal)
        return name;
    copy->assign(name);
    mask_for_terminal(copy->data(), copy->size());
    return copy->c_str();
}
