// Reading past unreadable ranges, through the fault-injecting file system:
// random ranges in the stored bytes of several entries, some across the
// boundaries of the reader's chunks, are each reported exactly (offset,
// length, the codewords lost), a range in an entry that is never read is
// not, and finding them costs a few reads per range, however many there are.
// Skipped with the reason where FUSE cannot be used.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/crc32.h"
#include "bch/bch.h"
#include "support/archive_maker.h"
#include "support/fuse_daemon.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

// One mount of the fault-injecting file system serving archive in dir/mnt,
// with the ranges of ranges_file; unmounted (and its daemon reaped) on
// destruction or stop(), after which reads() holds its count.
class fault_mount : public fuse_daemon {
public:
    fault_mount(const temp_dir &tmp, const std::string &archive, const std::string &ranges_file)
        : fuse_daemon({ONDRAX_FAULTFS_BIN, "--ranges", ranges_file, "--stats", tmp / "stats",
                       archive, made_dir(tmp / "mnt")},
                      "", tmp / "mnt", tmp / "faultfs.log",
                      [served = served(tmp, archive)](pid_t) {
                          return access(served.c_str(), R_OK) == 0;
                      }),
          stats_(tmp / "stats"), file_(served(tmp, archive))
    {
    }

    // The "reads N" count of the stopped daemon.
    long reads() const
    {
        long n = -1;
        std::sscanf(read_file(stats_).c_str(), "reads %ld", &n);
        return n;
    }

    const std::string &file() const { return file_; }

private:
    static std::string made_dir(const std::string &path)
    {
        mkdir(path.c_str(), 0755);
        return path;
    }
    // The archive as the mount serves it.
    static std::string served(const temp_dir &tmp, const std::string &archive)
    {
        return tmp / ("mnt/" + archive.substr(archive.rfind('/') + 1));
    }

    std::string stats_, file_;
};

struct entry_place {
    std::string name;
    uint64_t stored, stored_size;
    uint64_t codeword; // bytes of a full codeword; 0 without BCH
};

// The entries of an archive as its readers see them.
std::vector<entry_place> places_of(const std::string &path)
{
    crc32_table_init();
    std::vector<entry_place> out;
    FILE *f = std::fopen(path.c_str(), "rb");
    uint32_t param;
    if (!f || read_archive_header(f, &param) != 0)
        return out;
    entry_header h;
    while (read_entry_header(f, &h) == 0) {
        entry_place p{h.name, static_cast<uint64_t>(ftello(f)), h.stored_size, 0};
        if (h.flags & ENTRY_FLAG_BCH) {
            const bch_code *code = bch_find_code(h.poly);
            p.codeword = bch_block_data_bytes(code) + bch_parity_bytes(code);
        }
        out.push_back(p);
        std::free(h.name);
        fseeko(f, static_cast<off_t>(h.stored_size), SEEK_CUR);
    }
    std::fclose(f);
    return out;
}

struct bad {
    uint64_t offset, length;
};

// The unreadable-range lines of the margin section for these ranges of one
// entry, and the codewords they touch.
std::string range_lines(const entry_place &e, const std::vector<bad> &ranges,
                        std::set<uint64_t> *lost)
{
    std::string s;
    for (const bad &b : ranges) {
        uint64_t first = (b.offset - e.stored) / e.codeword;
        uint64_t last = (b.offset + b.length - 1 - e.stored) / e.codeword;
        for (uint64_t c = first; c <= last; c++)
            lost->insert(c);
        std::string cw = std::to_string(first);
        if (last != first)
            cw += "-" + std::to_string(last);
        char line[256];
        std::snprintf(line, sizeof line, "%-40s %12llu %10llu %s\n", e.name.c_str(),
                      static_cast<unsigned long long>(b.offset),
                      static_cast<unsigned long long>(b.length), cw.c_str());
        s += line;
    }
    return s;
}

TEST(ReadPastErrors, RandomRangesReportedExactlyAtAFewReadsEach)
{
    temp_dir tmp;
    const std::string archive = tmp / "a.ondrax";
    // Codewords of 16 bytes (code 1) and of some KiB (codes 23 and 38); the
    // entry without BCH is never read, so its range never shows.
    make_archive(archive, "header\n"
                          "entry small.bin bch=1 random=60000 seed=1\n"
                          "entry big.bin bch=38 random=1500000 seed=2 flips=1 blocks=40\n"
                          "entry plain.bin zeros=40000\n"
                          "entry mid.bin bch=23 random=700000 seed=3\n"
                          "end\n");
    std::vector<entry_place> places = places_of(archive);
    ASSERT_EQ(places.size(), 4u);

    // Ranges of 1 to 3 sectors with gaps of at least one, so that each is
    // found as it is; in big.bin also one across every boundary of the
    // reader's chunks (whole codewords filling 256 KiB).
    std::mt19937_64 rng(16);
    std::vector<std::vector<bad>> want(places.size());
    std::string range_list;
    for (size_t i = 0; i < places.size(); i++) {
        const entry_place &e = places[i];
        std::set<uint64_t> straddle;
        if (e.name == "big.bin")
            for (uint64_t edge = (262144 / e.codeword) * e.codeword; edge < e.stored_size;
                 edge += (262144 / e.codeword) * e.codeword)
                straddle.insert(edge - 700);
        uint64_t pos = 512 + rng() % 512;
        while (pos + 3 * 512 + 512 < e.stored_size) {
            uint64_t len = 512 * (1 + rng() % 3);
            auto s = straddle.lower_bound(pos);
            if (s != straddle.end() && *s < pos + len + 512 + 2048) {
                pos = *s;
                len = 1536;
            }
            want[i].push_back({e.stored + pos, len});
            range_list += "e" + std::to_string(i) + ".stored+" + std::to_string(pos) + ":" +
                    std::to_string(len) + "\n";
            pos += len + 512 + rng() % 2048;
        }
    }
    write_file(tmp / "ranges", range_list);
    write_file(tmp / "none", "");

    long clean_reads;
    {
        fault_mount m(tmp, archive, tmp / "none");
        REQUIRE_MOUNT(m);
        run_result r = run({ONDRAX_CHECK_BIN, m.file(), "--keep-going"});
        ASSERT_EQ(r.status, 0) << r.err;
        m.stop();
        clean_reads = m.reads();
    }

    fault_mount m(tmp, archive, tmp / "ranges");
    REQUIRE_MOUNT(m);
    run_result r = run({ONDRAX_CHECK_BIN, m.file(), "--keep-going", "--margin"});
    m.stop();
    EXPECT_EQ(r.status, 3);

    std::string lines, warnings;
    uint64_t ranges = 0, sectors = 0, lost_total = 0, codewords = 0;
    for (size_t i = 0; i < places.size(); i++) {
        const entry_place &e = places[i];
        if (!e.codeword)
            continue;
        ranges += want[i].size();
        std::set<uint64_t> lost;
        lines += range_lines(e, want[i], &lost);
        lost_total += lost.size();
        codewords += (e.stored_size + e.codeword - 1) / e.codeword;
        uint64_t bytes = 0;
        for (const bad &b : want[i]) {
            bytes += b.length;
            sectors += b.length / 512;
        }
        warnings += "ondrax_check: warning: " + e.name + ": " + std::to_string(bytes) +
                    " bytes unreadable from offset " + std::to_string(want[i][0].offset) +
                    ": Input/output error\n";
    }
    EXPECT_EQ(r.err, warnings);
    std::string table = "path                                           offset     length "
                        "codewords lost\n";
    size_t at = r.out.find(table);
    ASSERT_NE(at, std::string::npos) << r.out;
    std::string after = r.out.substr(at + table.size());
    EXPECT_EQ(after.substr(0, after.find("codewords lost to read errors")), lines);
    EXPECT_NE(r.out.find("codewords lost to read errors: " + std::to_string(lost_total) + "\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("codewords at risk: 0 of " + std::to_string(codewords - lost_total) +
                         " decoded\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("FAIL: 3 unreadable entries"), std::string::npos);

    // Each range costs a read of each of its sectors and a few more: never
    // a reread of what was already read, whatever the number of ranges.
    long reads = m.reads();
    EXPECT_GT(ranges, 500u);
    EXPECT_LE(reads, clean_reads + static_cast<long>(sectors + 4 * ranges))
        << ranges << " ranges of " << sectors << " sectors, " << clean_reads
        << " reads without them";

    // Decoding threads read the chunks on their own and give the same bytes,
    // the ranges across the chunks' edges included.
    fault_mount again(tmp, archive, tmp / "ranges");
    REQUIRE_MOUNT(again);
    for (const char *jobs : {"1", "3", "8"}) {
        run_result j = run({ONDRAX_CHECK_BIN, again.file(), "--keep-going", "--margin", "--jobs",
                            jobs});
        EXPECT_EQ(j.status, r.status) << "--jobs " << jobs;
        EXPECT_EQ(j.out, r.out) << "--jobs " << jobs;
        EXPECT_EQ(j.err, r.err) << "--jobs " << jobs;
    }
}

} // namespace
