// --jobs N against --jobs 1 and against a run without threads, on random
// archives: damaged (correctable and uncorrectable codewords), truncated,
// with a corrupt header, stored sizes that do not fit their code, mixed codes,
// skipped and unprotected entries, many tiny entries (runs of thousands,
// among the others), and entries of one chunk and of many.  Standard output, standard error and the exit status
// must be the same bytes every time.  The seed is printed; ONDRAX_JOBS_SEED
// repeats a run.  And how the threads read: in file order, so that the
// pages behind the reads are dropped as without threads; and with fewer
// threads than asked for where they cannot be started.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bch/bch.h"
#include "support/archive_maker.h"
#include "support/page_cache.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using rng_type = std::mt19937_64;

uint64_t pick(rng_type &rng, uint64_t lo, uint64_t hi)
{
    return lo + rng() % (hi - lo + 1);
}

// Flips that make one codeword of the entry hold `count` wrong data bits.
std::string flips_in_block(rng_type &rng, const bch_code *code, uint64_t payload,
                           uint64_t block, uint64_t count)
{
    const uint64_t K = bch_block_data_bytes(code);
    const uint64_t data = payload == 0 ? 0 : std::min(K, payload - block * K);
    std::set<uint64_t> bits;
    while (data > 0 && bits.size() < count && bits.size() < 8 * data)
        bits.insert(rng() % (8 * data));
    std::string s;
    for (uint64_t bit : bits)
        s += (s.empty() ? "" : ",") + std::to_string(block) + ":" + std::to_string(bit);
    return s;
}

std::string random_entry(rng_type &rng, const std::string &name)
{
    static const int codes[] = {1, 1, 5, 23, 23, 33, 38, 38, 44, 60, 82};
    std::string line = "entry " + name;
    unsigned kind = static_cast<unsigned>(rng() % 20);
    uint64_t payload = 0;
    switch (rng() % 6) {
    case 0:
        payload = pick(rng, 0, 40);
        break;
    case 1:
    case 2:
        payload = pick(rng, 41, 60000);
        break;
    case 3:
        payload = pick(rng, 60000, 70000); // about the size read through the stream
        break;
    default:
        payload = pick(rng, 70000, 900000); // several chunks
        break;
    }
    line += " random=" + std::to_string(payload) + " seed=" + std::to_string(rng() % 1000);
    if (kind == 0)
        return line; // no BCH
    if (kind == 1)
        line += " flags=2"; // skipped
    const int id = kind < 4 ? static_cast<int>(pick(rng, 1, BCH_CODE_COUNT))
                            : codes[rng() % (sizeof codes / sizeof codes[0])];
    const bch_code *code = bch_find_code(static_cast<uint32_t>(id));
    line += " bch=" + std::to_string(id);
    const uint64_t K = bch_block_data_bytes(code);
    const uint64_t blocks = payload == 0 ? 1 : (payload + K - 1) / K;
    std::string flips;
    switch (rng() % 8) {
    case 0:
    case 1: // correctable damage in a few codewords
        for (int i = 0; i < 3; i++) {
            std::string f = flips_in_block(rng, code, payload, rng() % blocks,
                                           pick(rng, 1, code->t));
            if (!f.empty())
                flips += (flips.empty() ? "" : ",") + f;
        }
        break;
    case 2: // one codeword beyond repair
        flips = flips_in_block(rng, code, payload, rng() % blocks, code->t + pick(rng, 1, 3));
        break;
    case 3:
        line += rng() % 2 ? " drop=1" : " extra=3";
        break;
    default:
        break;
    }
    if (!flips.empty())
        line += " flip=" + flips;
    return line;
}

std::string random_archive(rng_type &rng)
{
    std::string desc = "header\n";
    if (rng() % 6 == 0) {
        desc += "repeat " + std::to_string(pick(rng, 200, 3000)) + " t/ bch=1 zeros=" +
                std::to_string(pick(rng, 0, 20)) + "\n";
    }
    const uint64_t entries = pick(rng, 1, 10);
    // Long runs of tiny entries (several batches, and more rows than a
    // stretch of the table), with the others between them: a corrupt header
    // in the middle of a batch, a size that does not fit among tiny ones.
    const bool runs = rng() % 4 == 0;
    for (uint64_t i = 0; i < entries; i++) {
        if (runs)
            desc += "repeat " + std::to_string(pick(rng, 1000, 6000)) + " r" + std::to_string(i) +
                    "/ bch=" + std::to_string(rng() % 2 ? 1 : 23) + " random=" +
                    std::to_string(pick(rng, 0, 60)) + " seed=" + std::to_string(rng() % 1000) +
                    (rng() % 2 ? " flip=0:1" : "") + "\n";
        std::string line = random_entry(rng, "e" + std::to_string(i));
        if (rng() % (runs ? 6 : 25) == 0)
            line += " crc=bad";
        desc += line + "\n";
    }
    desc += "end\n";
    if (rng() % 8 == 0)
        desc += "truncate -" + std::to_string(pick(rng, 1, 300000)) + "\n";
    return desc;
}

std::vector<std::string> random_options(rng_type &rng)
{
    static const std::vector<std::vector<std::string>> sets = {
        {},
        {"--margin"},
        {"--json"},
        {"--json", "--margin"},
        {"--keep-going"},
        {"--keep-going", "--margin", "--json"},
        {"--fail-at-risk", "0"},
        {"e1", "e3"},
    };
    return sets[rng() % sets.size()];
}

TEST(Jobs, RandomArchivesGiveTheSameBytes)
{
    uint64_t seed = std::random_device{}();
    if (const char *s = std::getenv("ONDRAX_JOBS_SEED"))
        seed = std::strtoull(s, nullptr, 0);
    std::printf("seed %llu (ONDRAX_JOBS_SEED repeats it)\n", static_cast<unsigned long long>(seed));
    rng_type rng(seed);
    temp_dir d;
    const std::string archive = d / "a.ondrax";
    for (int n = 0; n < 30; n++) {
        std::string desc = random_archive(rng);
        SCOPED_TRACE("seed " + std::to_string(seed) + ", archive " + std::to_string(n) + ":\n" +
                     desc);
        ASSERT_NO_FATAL_FAILURE(make_archive(archive, desc));
        std::vector<std::string> args = random_options(rng);
        args.insert(args.begin(), archive);
        run_result plain = run_check(args);
        for (const char *jobs : {"1", "2", "3", "8"}) {
            std::vector<std::string> with = args;
            with.insert(with.begin(), {"--jobs", jobs});
            run_result r = run_check(with);
            EXPECT_EQ(r.status, plain.status) << "--jobs " << jobs;
            EXPECT_EQ(r.out, plain.out) << "--jobs " << jobs;
            EXPECT_EQ(r.err, plain.err) << "--jobs " << jobs;
        }
    }
}

// Runs of thousands of tiny entries, which the threads take in batches of
// raw records and whose table they format in stretches, with the entries
// the walking thread must still tell in their turn among them: a size that
// does not fit, a corrupt header in the middle of a run, a truncated tail,
// unprotected and skipped entries, and selected entries, with the rows in
// memory and spilled after every record.  The threads format the table, the
// JSON entries and the risk table in stretches.
TEST(Jobs, RunsOfTinyEntriesAsWithoutThreads)
{
    const std::string runs = "repeat 6000 a/ bch=1 random=20 seed=1 flip=0:1\n"
                             "entry misfit bch=1 random=20 seed=2 extra=3\n"
                             "repeat 3000 b/ bch=23 random=8 seed=3\n"
                             "entry plain random=30 seed=4\n"
                             "entry skipped bch=1 random=5 seed=5 flags=2\n";
    const std::string archives[] = {
        "header\n" + runs + "repeat 2000 c/ bch=1 random=0 seed=6\nend\n",
        "header\n" + runs + "entry bad bch=1 random=20 seed=7 crc=bad\n" + runs + "end\n",
        "header\n" + runs + runs + "end\ntruncate -300\n",
        // The risk table's titles come with its first row, stretches in.
        "header\nrepeat 5000 n/ random=3 seed=8\n" + runs + "end\n",
    };
    const std::vector<std::vector<std::string>> option_sets = {
        {}, {"--json"}, {"--margin", "--risk"}, {"--keep-going", "--json"}, {"b", "misfit"},
    };
    temp_dir d;
    const std::string archive = d / "a.ondrax";
    for (const std::string &desc : archives) {
        ASSERT_NO_FATAL_FAILURE(make_archive(archive, desc));
        for (const char *batch : {"0", "1"}) {
            setenv("ONDRAX_ROW_BATCH_BYTES", batch, 1);
            for (std::vector<std::string> args : option_sets) {
                SCOPED_TRACE(desc + "rows batch " + batch + ", options " +
                             testing::PrintToString(args));
                args.push_back(archive);
                const run_result plain = run_check(args);
                args.insert(args.begin(), {"--jobs", "4"});
                const run_result r = run_check(args);
                EXPECT_EQ(r.status, plain.status);
                EXPECT_EQ(r.out, plain.out);
                EXPECT_EQ(r.err, plain.err);
            }
        }
    }
    unsetenv("ONDRAX_ROW_BATCH_BYTES");
}

} // namespace

// Decoding threads that cannot be started (here each wants a 1 GiB stack
// under a limit of the address space) are not fatal: the run goes on with
// those that started, or on the walking thread alone, says so once, and
// its report is that of --jobs 1.
TEST(Jobs, ThreadsThatCannotStartLeaveTheReportAsIs)
{
    if (ONDRAX_SANITIZED)
        GTEST_SKIP() << "address-space limits do not work under the sanitizers";
    temp_dir d;
    const std::string archive = d / "a.ondrax";
    make_archive(archive, "header\n"
                          "entry big bch=23 random=300000 seed=1 flips=1 flipseed=1 blocks=40\n"
                          "entry bad bch=38 random=200000 seed=2 flips=9 flipseed=2 blocks=1\n"
                          "entry mid1 bch=33 random=40000 seed=3 flips=4 flipseed=3\n"
                          "entry mid2 bch=44 random=30000 seed=4 flips=2 flipseed=4\n"
                          "entry tiny bch=2 random=40 flips=1 flipseed=5 blocks=1\n"
                          "end\n");
    run_result one = run_check({archive, "--margin", "--jobs", "1"});
    ASSERT_EQ(one.status, 3) << one.err;
    const long GiB = 1024L * 1024 * 1024;
    struct {
        long limit;
        const char *started;
    } cases[] = {{2 * GiB + GiB / 2, "2"}, {GiB - GiB / 8, "0"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.started);
        run_options opt;
        opt.as_limit = c.limit;
        run_result r = run({"sh", "-c", "ulimit -s 1048576 && exec \"$0\" \"$@\"", ONDRAX_CHECK_BIN,
                            archive, "--margin", "--jobs", "8"},
                           opt);
        EXPECT_EQ(r.status, one.status);
        EXPECT_EQ(r.out, one.out);
        EXPECT_EQ(r.err, one.err + "ondrax_check: warning: started " + c.started +
                             " of 8 worker threads: Resource temporarily unavailable; going on "
                             "with those.\n");
    }
}

namespace {

// The most bytes of the archive resident at once while the checker runs
// with args on it, the archive evicted first.
long long peak_resident(const temp_dir &d, const std::string &archive,
                        std::vector<std::string> args)
{
    args.insert(args.begin(), {ONDRAX_CHECK_BIN, archive});
    pid_t pid = spawn(args, "", d / "out", d / "err");
    long peak = 0;
    int st = 0;
    while (waitpid(pid, &st, WNOHANG) == 0) {
        peak = std::max(peak, resident_pages(archive));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << read_file(d / "err");
    return static_cast<long long>(peak) * sysconf(_SC_PAGESIZE);
}

} // namespace

// A small entry batched before large ones is read before them, not after
// the last: the pages behind the walk are dropped as it goes, so that the
// archive's resident size stays within the read-ahead window and a slot of
// the page keeper, as it does without threads (there, no page went before
// the file was closed).
TEST(Jobs, ReadsInFileOrderAndDropsThePagesBehind)
{
    temp_dir d;
    const std::string archive = d / "a.ondrax";
    make_archive(archive, "header\n"
                          "entry small bch=44 random=32768\n"
                          "entry big0 bch=23 random=33554432 seed=1\n"
                          "entry big1 bch=23 random=33554432 seed=2\n"
                          "entry big2 bch=23 random=33554432 seed=3\n"
                          "end\n");
    if (!evict(archive))
        GTEST_SKIP() << "the page cache of " << d.path() << " cannot be dropped (tmpfs?)";
    const long long serial = peak_resident(d, archive, {"--max-rate", "40M"});
    ASSERT_TRUE(evict(archive));
    const long long threads = peak_resident(d, archive, {"--max-rate", "40M", "--jobs", "4"});
    struct stat st;
    ASSERT_EQ(stat(archive.c_str(), &st), 0);
    std::printf("archive %lld bytes; peak resident %lld bytes without threads, %lld with 4\n",
                static_cast<long long>(st.st_size), serial, threads);
    // The tasks in flight may hold up to 16 MiB more than one thread reads ahead.
    EXPECT_LE(threads, serial + (16LL << 20));
    EXPECT_LT(serial, static_cast<long long>(st.st_size) - (16LL << 20));
}
