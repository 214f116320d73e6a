// ondrax_fixture: writes .ondrax archives, sound or malformed, from a small
// line-based description, with real BCH encoding and a bit-flip injector.
//
// Usage: ondrax_fixture <description-file | -> <out.ondrax>
//
// One item per line; '#' starts a comment; items are written in order.
//   header [magic=ONDX] [version=5] [param=N] [length=N]
//       the 16-byte archive header; magic (up to 4 bytes, the rest zero)
//       and version overwrite those bytes; length cuts it short
//   entry <name> [key=value ...]
//       one entry: header, name, stored bytes
//   repeat <count> <name-prefix> [key=value ...]
//       count entries named <prefix>0, <prefix>1, ... with the same keys
//   end                      the end marker (two zero bytes)
//   bytes <hex>              raw bytes
//   truncate <N> | -<N>      cut the file to N bytes, or by N bytes
//
// Entry keys (numbers are decimal or 0x-hex):
//   payload:  data=<text> | hex=<hex> | random=<N> [seed=S] | zeros=<N>
//   bch=<id>                 BCH flag, code id, payload stored BCH-encoded
//   poly=<id> flags=<N>      raw code id / flag bits, ORed in, no encoding
//   method=<N> orig_size=<N> header fields
//   namehex=<hex>            name bytes from hex (for bytes a token can't hold)
//   name_len=<N> stored_size=<N> payload_size=<N>
//                            override the header field only (name_len 1 to
//                            65535, like the length of a name)
//   crc=bad                  a wrong header CRC
//   drop=<N> extra=<N>       remove N bytes from the end of the stored bytes /
//                            append N zero bytes (the header follows)
//   flip=<block>:<bit>[,...] flip bit <bit> (most significant first, padding
//                            included) of block <block> of the stored bytes
//   flips=<K> [flipseed=S] [region=codeword|data|parity|padding] [blocks=<N>]
//                            flip K distinct random bits of that region in each
//                            of the first N blocks (all blocks by default)
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "bch/bch.h"
#include "bch/encode.h"

namespace {

using bytes = std::vector<uint8_t>;

[[noreturn]] void fail(const std::string &msg)
{
    std::cerr << "ondrax_fixture: " << msg << "\n";
    std::exit(1);
}

uint64_t number(const std::string &s)
{
    char *end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    if (s.empty() || *end || errno)
        fail("bad number '" + s + "'");
    return v;
}

bytes from_hex(const std::string &s)
{
    if (s.size() % 2)
        fail("odd hex length '" + s + "'");
    bytes out;
    for (size_t i = 0; i < s.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    return out;
}

// splitmix64: a small deterministic generator; the same seed gives the same file.
struct rng {
    uint64_t s;
    uint64_t next()
    {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
};

using keys = std::map<std::string, std::string>;

keys parse_keys(std::istringstream &in)
{
    keys k;
    std::string tok;
    while (in >> tok) {
        size_t eq = tok.find('=');
        if (eq == std::string::npos)
            fail("expected key=value, got '" + tok + "'");
        k[tok.substr(0, eq)] = tok.substr(eq + 1);
    }
    return k;
}

std::string get(const keys &k, const char *key, const std::string &dflt = "")
{
    auto it = k.find(key);
    return it == k.end() ? dflt : it->second;
}

bytes make_payload(const keys &k)
{
    if (k.count("data"))
        return bytes(k.at("data").begin(), k.at("data").end());
    if (k.count("hex"))
        return from_hex(k.at("hex"));
    if (k.count("zeros"))
        return bytes(number(k.at("zeros")), 0);
    if (k.count("random")) {
        bytes p(number(k.at("random")));
        rng r{number(get(k, "seed", "1"))};
        for (auto &b : p)
            b = static_cast<uint8_t>(r.next());
        return p;
    }
    return {};
}

// Bit range [first, first + count) of one block, in block bit numbering.
struct bit_range {
    uint64_t first, count;
};

bit_range region_of(const std::string &region, uint64_t data_len, const bch_code *c)
{
    uint64_t data_bits = 8 * data_len, parity = c->parity_bits;
    uint64_t padding = 8ull * bch_parity_bytes(c) - parity;
    if (region == "" || region == "codeword")
        return {0, data_bits + parity};
    if (region == "data")
        return {0, data_bits};
    if (region == "parity")
        return {data_bits, parity};
    if (region == "padding")
        return {data_bits + parity, padding};
    fail("unknown region '" + region + "'");
}

void flip_bit(bytes &stored, uint64_t block_start, uint64_t bit)
{
    stored[block_start + bit / 8] ^= static_cast<uint8_t>(0x80u >> (bit % 8));
}

// Applies flip= and flips= to BCH stored bytes, block by block.
void inject(bytes &stored, uint64_t payload_size, const bch_code *c, const keys &k)
{
    uint64_t K = bch_block_data_bytes(c), B = bch_parity_bytes(c);
    uint64_t blocks = payload_size == 0 ? 1 : (payload_size + K - 1) / K;
    auto block_start = [&](uint64_t b) { return b * (K + B); };
    auto data_len = [&](uint64_t b) { return payload_size == 0 ? 0 : std::min(K, payload_size - b * K); };

    std::string list = get(k, "flip");
    for (size_t pos = 0; !list.empty() && pos <= list.size();) {
        size_t comma = list.find(',', pos);
        std::string item = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        size_t colon = item.find(':');
        if (colon == std::string::npos)
            fail("flip wants <block>:<bit>, got '" + item + "'");
        uint64_t b = number(item.substr(0, colon)), bit = number(item.substr(colon + 1));
        if (b >= blocks || bit >= 8 * (data_len(b) + B))
            fail("flip " + item + " is outside the stored bytes");
        flip_bit(stored, block_start(b), bit);
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }

    if (!k.count("flips"))
        return;
    uint64_t per_block = number(k.at("flips"));
    uint64_t limit = k.count("blocks") ? std::min(blocks, number(k.at("blocks"))) : blocks;
    rng r{number(get(k, "flipseed", "1"))};
    for (uint64_t b = 0; b < limit; b++) {
        bit_range range = region_of(get(k, "region"), data_len(b), c);
        if (per_block > range.count)
            fail("more flips than bits in the region");
        std::vector<uint64_t> chosen;
        while (chosen.size() < per_block) {
            uint64_t bit = range.first + r.next() % range.count;
            bool seen = false;
            for (uint64_t x : chosen)
                seen |= x == bit;
            if (!seen)
                chosen.push_back(bit);
        }
        for (uint64_t bit : chosen)
            flip_bit(stored, block_start(b), bit);
    }
}

bytes make_entry(const std::string &name_token, const keys &k)
{
    std::string name = k.count("namehex") ? [&] {
        bytes n = from_hex(k.at("namehex"));
        return std::string(n.begin(), n.end());
    }() : name_token;

    bytes payload = make_payload(k);
    uint8_t flags = static_cast<uint8_t>(number(get(k, "flags", "0")));
    uint16_t poly = static_cast<uint16_t>(number(get(k, "poly", "0")));
    bytes stored = payload;
    if (k.count("bch")) {
        const bch_code *c = bch_find_code(static_cast<uint32_t>(number(k.at("bch"))));
        if (!c)
            fail("no BCH code " + k.at("bch"));
        flags |= ENTRY_FLAG_BCH;
        poly = c->poly;
        stored.assign(bch_stored_size(payload.size(), c), 0);
        if (bch_encode_stream(payload.data(), payload.size(), c, stored.data()) != 0)
            fail("out of memory while encoding");
        inject(stored, payload.size(), c, k);
    } else if (k.count("flip") || k.count("flips")) {
        fail("flips need a bch= entry");
    }
    uint64_t drop = number(get(k, "drop", "0"));
    if (drop > stored.size())
        fail("drop is larger than the stored bytes");
    stored.resize(stored.size() - drop);
    stored.resize(stored.size() + number(get(k, "extra", "0")), 0);

    entry_header e{};
    e.method = static_cast<uint8_t>(number(get(k, "method", "0")));
    e.poly = poly;
    e.flags = flags;
    e.orig_size = k.count("orig_size") ? number(k.at("orig_size")) : payload.size();
    e.stored_size = k.count("stored_size") ? number(k.at("stored_size")) : stored.size();
    e.payload_size = k.count("payload_size") ? number(k.at("payload_size")) : payload.size();
    e.mode = 0644;
    e.mtime = 1700000000; // digest and payload CRC-16 stay 0: the checker reads neither
    uint64_t name_len = k.count("name_len") ? number(k.at("name_len")) : name.size();
    bytes h(ENTRY_HEADER_SIZE);
    if (write_entry_header(&e, name_len, h.data()) != 0)
        fail("name_len " + std::to_string(name_len) + " is outside 1 to 65535");
    if (get(k, "crc") == "bad")
        h[ENTRY_HEADER_SIZE - 4] ^= 1; // the low bit of header_crc32
    h.insert(h.end(), name.begin(), name.end());
    h.insert(h.end(), stored.begin(), stored.end());
    return h;
}

// The archive header; magic= and version= overwrite the writer's bytes.
bytes make_header(const keys &k)
{
    bytes h(ARCHIVE_HEADER_SIZE);
    write_archive_header(static_cast<uint32_t>(number(get(k, "param", "0"))), h.data());
    if (k.count("magic")) {
        std::string magic = k.at("magic").substr(0, ARCHIVE_MAGIC_SIZE);
        std::fill(h.begin(), h.begin() + ARCHIVE_MAGIC_SIZE, 0);
        std::copy(magic.begin(), magic.end(), h.begin());
    }
    if (k.count("version"))
        h[ARCHIVE_MAGIC_SIZE] = static_cast<uint8_t>(number(k.at("version"))); // follows the magic
    if (k.count("length"))
        h.resize(std::min<uint64_t>(ARCHIVE_HEADER_SIZE, number(k.at("length"))));
    return h;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3)
        fail("usage: ondrax_fixture <description-file | -> <out.ondrax>");
    std::ifstream file;
    std::istream *in = &std::cin;
    if (std::strcmp(argv[1], "-") != 0) {
        file.open(argv[1]);
        if (!file)
            fail(std::string("cannot read ") + argv[1]);
        in = &file;
    }

    FILE *out = std::fopen(argv[2], "wb");
    if (!out)
        fail(std::string("cannot write ") + argv[2]);
    uint64_t written = 0;
    auto emit = [&](const bytes &b) {
        if (!b.empty() && std::fwrite(b.data(), 1, b.size(), out) != b.size())
            fail("write failed");
        written += b.size();
    };

    std::string line;
    int lineno = 0;
    while (std::getline(*in, line)) {
        lineno++;
        size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.resize(hash);
        std::istringstream words(line);
        std::string what;
        if (!(words >> what))
            continue;
        if (what == "header") {
            emit(make_header(parse_keys(words)));
        } else if (what == "entry") {
            std::string name;
            if (!(words >> name))
                fail("line " + std::to_string(lineno) + ": entry needs a name");
            emit(make_entry(name, parse_keys(words)));
        } else if (what == "repeat") {
            std::string count, prefix;
            if (!(words >> count >> prefix))
                fail("line " + std::to_string(lineno) + ": repeat <count> <prefix> ...");
            keys k = parse_keys(words);
            for (uint64_t i = 0, n = number(count); i < n; i++)
                emit(make_entry(prefix + std::to_string(i), k));
        } else if (what == "end") {
            bytes marker(END_MARKER_SIZE);
            write_end_marker(marker.data());
            emit(marker);
        } else if (what == "bytes") {
            std::string hex;
            words >> hex;
            emit(from_hex(hex));
        } else if (what == "truncate") {
            std::string n;
            words >> n;
            uint64_t len = n[0] == '-' ? written - std::min(written, number(n.substr(1))) : number(n);
            if (std::fflush(out) != 0 || ftruncate(fileno(out), static_cast<off_t>(len)) != 0 ||
                fseeko(out, static_cast<off_t>(len), SEEK_SET) != 0)
                fail("truncate failed");
            written = len;
        } else {
            fail("line " + std::to_string(lineno) + ": unknown item '" + what + "'");
        }
    }
    if (std::fclose(out) != 0)
        fail("write failed");
    return 0;
}
