// Recursive-descent JSON recogniser; see json_check.h.
#include "json_check.h"

namespace {

// Nesting deeper than this is rejected instead of recursing without bound;
// the report nests three levels.
constexpr int MAX_DEPTH = 64;

// A cursor over [p, end). Each grammar method moves p past what it accepts; on false, p stays
// where the mismatch was found, with no backtracking, so a caller has to pass the failure up.
// Reads test p against end first, so the text needs no terminating NUL.
struct parser {
    const char *p;
    const char *end;

    bool at(char c) const { return p < end && *p == c; }
    void skip_ws()
    {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r'))
            p++;
    }
    bool literal(const char *word)
    {
        for (; *word; word++, p++)
            if (p >= end || *p != *word)
                return false;
        return true;
    }
    bool digits()
    {
        const char *start = p;
        while (p < end && *p >= '0' && *p <= '9')
            p++;
        // Needing at least one digit is what rejects "-", "1." and "1e+".
        return p > start;
    }
    bool number()
    {
        if (at('-'))
            p++;
        // A leading zero ends the integer part: for "012" this stops at the 1 and succeeds, and
        // the caller then fails on the leftover digits.
        if (at('0'))
            p++;
        else if (!digits())
            return false;
        if (at('.')) {
            p++;
            if (!digits())
                return false;
        }
        if (at('e') || at('E')) {
            p++;
            if (at('+') || at('-'))
                p++;
            if (!digits())
                return false;
        }
        return true;
    }
    static bool hex(char c)
    {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }
    bool string()
    {
        if (!at('"'))
            return false;
        p++;
        while (p < end) {
            // Unsigned, because where char is signed the bytes from 0x80 up would be negative and
            // fail the control character test below.
            unsigned char c = static_cast<unsigned char>(*p++);
            if (c == '"')
                return true;
            if (c < 0x20)
                return false;
            if (c != '\\')
                continue;
            if (p >= end)
                return false;
            // Consuming the escaped byte here keeps an escaped quote from ending the string.
            char e = *p++;
            if (e == 'u') {
                for (int i = 0; i < 4; i++, p++)
                    if (p >= end || !hex(*p))
                        return false;
            } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' &&
                       e != 'r' && e != 't') {
                return false;
            }
        }
        return false;
    }
    bool value(int depth)
    {
        // The outermost value has depth 0, so 65 nested empty arrays pass and a 66th level fails.
        if (depth > MAX_DEPTH)
            return false;
        skip_ws();
        if (p >= end)
            return false;
        switch (*p) {
        case '{':
            return container(depth, '}', true);
        case '[':
            return container(depth, ']', false);
        case '"':
            return string();
        case 't':
            return literal("true");
        case 'f':
            return literal("false");
        case 'n':
            return literal("null");
        default:
            // Any other byte lands here too, and number() fails unless it finds a digit.
            return number();
        }
    }
    // An object (members are "key": value) or an array, p at its opening byte.
    bool container(int depth, char close, bool object)
    {
        p++;
        skip_ws();
        // Only this test, before the first member, allows an empty container. After a comma the
        // loop demands another member, so "[1,]" fails when value() meets the bracket.
        if (at(close)) {
            p++;
            return true;
        }
        for (;;) {
            if (object) {
                skip_ws();
                if (!string())
                    return false;
                skip_ws();
                if (!at(':'))
                    return false;
                p++;
            }
            if (!value(depth + 1))
                return false;
            skip_ws();
            if (at(close)) {
                p++;
                return true;
            }
            if (!at(','))
                return false;
            p++;
        }
    }
};

} // namespace

// Empty or blank text fails in value(); the final comparison rejects anything left after the first
// value, as in "{} {}".
bool json_well_formed(const char *text, size_t n)
{
    parser ps{text, text + n};
    if (!ps.value(0))
        return false;
    ps.skip_ws();
    return ps.p == ps.end;
}
