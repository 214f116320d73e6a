// Reading a BCH entry's stored bytes whole and decoding them in memory.
#include "check/entry_decode.h"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include "bch/decode.h"
#include "util/util.h"

namespace {

struct free_deleter {
    void operator()(void *p) const { std::free(p); }
};
using byte_buffer = std::unique_ptr<uint8_t, free_deleter>;

// Bytes from the current position to the end of a regular file, or -1 when
// that cannot be told.
long long bytes_left(FILE *f)
{
    struct stat st;
    off_t pos = ftello(f);
    if (pos < 0 || fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return st.st_size > pos ? static_cast<long long>(st.st_size - pos) : 0;
}

} // namespace

decode_result read_and_decode_entry(FILE *f, const entry_header *h, const bch_code *code,
                                    bool size_fits, entry_measure *out)
{
    byte_buffer stored;
    if (h->stored_size != 0) {
        // A size beyond the end of the file is truncated data: find that out
        // before allocating what the header claims.
        long long left = bytes_left(f);
        if (left >= 0 && h->stored_size > static_cast<unsigned long long>(left))
            return decode_truncated;
        stored.reset(static_cast<uint8_t *>(must_alloc(h->stored_size)));
        if (std::fread(stored.get(), 1, h->stored_size, f) != h->stored_size)
            return decode_truncated;
    }
    if (!size_fits)
        return decode_unmeasured;

    byte_buffer payload(static_cast<uint8_t *>(must_alloc(h->payload_size ? h->payload_size : 1)));
    int64_t count = 0;
    if (bch_decode_stream(stored.get(), h->stored_size, h->payload_size, code, payload.get(),
                          &count) != 0)
        return decode_uncorrectable;
    out->corrected = count;
    return decode_ok;
}
