// ondrax_biggen: writes a large archive for benchmarks, streaming, so that
// an entry of many GiB needs only a few MiB of memory.
//
//   ondrax_biggen <code id> <payload bytes> <ber> <seed> <out.ondrax> [<entry bytes>]
//
// The archive holds one entry, "big.bin", of all the payload, or, given
// <entry bytes>, entries "f/0", "f/1", ... of that many payload bytes each
// (the last one the rest).
// The payload is one encoded chunk of pseudo-random whole blocks repeated
// (the checker's work does not depend on the content), and an entry's last
// block is cut to its payload size.  With ber > 0 each block gets a Poisson number
// of flips at distinct codeword bits (never padding) with mean ber x its
// codeword bits, capped at t so that the entry stays correctable.  The total
// number of flipped bits, which is what a correct decoder must count, goes to
// standard output.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "bch/bch.h"
#include "bch/encode.h"

namespace {

[[noreturn]] void fail(const std::string &msg)
{
    std::fprintf(stderr, "ondrax_biggen: %s\n", msg.c_str());
    std::exit(1);
}

void write_all(FILE *f, const uint8_t *p, size_t n)
{
    if (n != 0 && std::fwrite(p, 1, n, f) != n)
        fail("write failed");
}

// Blocks of the template, encoded once, written for every entry.
struct block_source {
    const bch_code *code;
    uint64_t K, B;
    uint64_t template_blocks;
    std::vector<uint8_t> tmpl;
    double ber;
    std::mt19937_64 *rng;
};

// Writes the entry's header, name and stored bytes; returns the bits flipped.
uint64_t write_entry(FILE *out, const std::string &name, uint64_t payload_size,
                     const block_source &src)
{
    const bch_code *code = src.code;
    const uint64_t K = src.K, B = src.B;
    entry_header e{};
    e.poly = code->poly;
    e.flags = ENTRY_FLAG_BCH;
    e.orig_size = payload_size;
    e.stored_size = bch_stored_size(payload_size, code);
    e.payload_size = payload_size;
    e.mode = 0644;
    e.mtime = 1700000000;
    unsigned char h[ENTRY_HEADER_SIZE];
    if (write_entry_header(&e, name.size(), h) != 0)
        fail("bad name");
    write_all(out, h, sizeof h);
    write_all(out, reinterpret_cast<const uint8_t *>(name.data()), name.size());

    std::vector<uint8_t> chunk;
    uint64_t flipped = 0;
    uint64_t done = 0;
    std::vector<uint64_t> chosen;
    while (done < payload_size || (payload_size == 0 && done == 0)) {
        uint64_t blocks =
            std::min<uint64_t>(src.template_blocks, (payload_size - done + K - 1) / K);
        if (payload_size == 0)
            blocks = 1;
        chunk.assign(src.tmpl.begin(), src.tmpl.begin() + blocks * (K + B));
        uint64_t pos = 0;
        for (uint64_t b = 0; b < blocks; ++b) {
            uint64_t D = std::min(K, payload_size - done);
            uint8_t *block = chunk.data() + pos;
            if (D < K) {
                // The cut last block: its own parity.
                std::vector<uint8_t> last(D + B);
                if (bch_encode_stream(block, D, code, last.data()) != 0)
                    fail("out of memory while encoding");
                std::memcpy(block, last.data(), D + B);
            }
            if (src.ber > 0) {
                const uint64_t bits = 8 * D + code->parity_bits;
                std::poisson_distribution<int> flips(src.ber * double(bits));
                int k = std::min<int>(flips(*src.rng), code->t);
                chosen.clear();
                while (int(chosen.size()) < k) {
                    uint64_t j = (*src.rng)() % bits;
                    bool seen = false;
                    for (uint64_t c : chosen)
                        seen = seen || c == j;
                    if (!seen)
                        chosen.push_back(j);
                }
                for (uint64_t j : chosen)
                    block[j / 8] ^= static_cast<uint8_t>(0x80u >> (j % 8));
                flipped += chosen.size();
            }
            pos += D + B;
            done += D;
        }
        write_all(out, chunk.data(), pos);
        if (payload_size == 0)
            break;
    }
    return flipped;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 6 && argc != 7)
        fail("usage: ondrax_biggen <code id> <payload bytes> <ber> <seed> <out.ondrax> "
             "[<entry bytes>]");
    const bch_code *code = bch_find_code(static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 0)));
    if (!code)
        fail(std::string("no BCH code ") + argv[1]);
    const uint64_t payload_size = std::strtoull(argv[2], nullptr, 0);
    const double ber = std::strtod(argv[3], nullptr);
    std::mt19937_64 rng(std::strtoull(argv[4], nullptr, 0));
    const uint64_t entry_bytes = argc == 7 ? std::strtoull(argv[6], nullptr, 0) : 0;
    if (argc == 7 && entry_bytes == 0)
        fail("entry bytes must be at least 1");
    FILE *out = std::fopen(argv[5], "wb");
    if (!out)
        fail(std::string("cannot write ") + argv[5]);

    unsigned char archive_header[ARCHIVE_HEADER_SIZE];
    write_archive_header(0, archive_header);
    write_all(out, archive_header, sizeof archive_header);

    // A template of whole blocks, about 8 MiB, encoded once.
    block_source src;
    src.code = code;
    src.K = bch_block_data_bytes(code);
    src.B = bch_parity_bytes(code);
    src.template_blocks = std::max<uint64_t>(1, (uint64_t{8} << 20) / (src.K + src.B));
    src.ber = ber;
    src.rng = &rng;
    std::vector<uint8_t> payload(src.template_blocks * src.K);
    for (auto &b : payload)
        b = static_cast<uint8_t>(rng());
    src.tmpl.resize(bch_stored_size(payload.size(), code));
    if (bch_encode_stream(payload.data(), payload.size(), code, src.tmpl.data()) != 0)
        fail("out of memory while encoding");

    uint64_t flipped = 0;
    if (entry_bytes == 0) {
        flipped = write_entry(out, "big.bin", payload_size, src);
    } else {
        uint64_t i = 0;
        for (uint64_t done = 0; done < payload_size; done += entry_bytes, i++)
            flipped += write_entry(out, "f/" + std::to_string(i),
                                   std::min(entry_bytes, payload_size - done), src);
    }
    unsigned char end[END_MARKER_SIZE];
    write_end_marker(end);
    write_all(out, end, sizeof end);
    if (std::fclose(out) != 0)
        fail("write failed");
    std::printf("%llu\n", static_cast<unsigned long long>(flipped));
    return 0;
}
