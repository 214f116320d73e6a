// Robustness of the checker binary on archives made by the fixture tool:
// memory that stays bounded on huge or hostile archives, memory exhaustion
// inside the codec, proof that an archive is only ever read, and faults
// while it is read (a file that shrinks, an archive that cannot be read).
//
// Address-space limits are applied in the child with setrlimit(RLIMIT_AS);
// sanitizer builds reserve terabytes of address space, so those tests skip
// there.  Timing is never asserted: faults are injected with strace, which
// holds one system call of the checker while the test changes the file.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/archive_maker.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr bool SANITIZED = ONDRAX_SANITIZED;

// The checker with these arguments (see run_options for the other two).
run_result check(const std::vector<std::string> &args, long as_limit = 0, std::string out_file = "")
{
    run_options opt;
    opt.as_limit = as_limit;
    opt.out_file = out_file;
    return run_check(args, opt);
}

constexpr long MiB = 1024 * 1024;

// ---------------------------------------------------------------------------
// Resource bounds

// One million tiny BCH entries (about 87 MiB): the walk keeps nothing per
// entry that is not reported, and the reported rows cost a bounded amount
// each.  Built from one fixture chunk of 1000 entries repeated, so that the
// archive is made in well under a second.
TEST(RobustBounds, MillionTinyEntries)
{
    temp_dir d;
    make_archive(d / "head", "header\n");
    make_archive(d / "chunk", "repeat 1000 d/e zeros=1 bch=1\n");
    std::string archive = d / "million.ondrax";
    {
        std::string chunk = read_file(d / "chunk");
        std::ofstream out(archive, std::ios::binary);
        out << read_file(d / "head");
        for (int i = 0; i < 1000; i++)
            out << chunk;
        out << std::string(2, '\0');
    }
    const auto size = fs::file_size(archive);

    // A selector that takes one entry name in each chunk: 1000 rows.
    run_result few = check({archive, "d/e7"});
    ASSERT_EQ(few.status, 0) << few.err;
    EXPECT_NE(few.out.find("\n1000 entries checked (1000 BCH, 0 no-ECC)\n"), std::string::npos);

    std::string report = d / "report";
    run_result all = check({archive}, 0, report);
    ASSERT_EQ(all.status, 0) << all.err;
    std::string text = read_file(report);
    EXPECT_NE(text.find("\n1000000 entries checked (1000000 BCH, 0 no-ECC)\n"),
              std::string::npos);
    EXPECT_NE(text.find("\ntotal corrected: 0 bits over 16000000 total stored bits\n"),
              std::string::npos);
    std::printf("archive %llu bytes; peak RSS %ld KiB with 1000 rows, %ld KiB with 1000000 rows\n",
                static_cast<unsigned long long>(size), few.max_rss_kb, all.max_rss_kb);
    // A sanitizer build's figures are its shadow memory and quarantine.
    if (!SANITIZED) {
        EXPECT_LT(few.max_rss_kb, 32 * 1024);
        EXPECT_LT(all.max_rss_kb, 200 * 1024);
    }
}

// Header sizes far beyond the file, or wrapping the layout arithmetic, under
// a 32 MiB address-space limit: a clean stop or an uncorrectable row, never
// an allocation of the claimed size (which would end in "out of memory").
TEST(RobustBounds, HugeSizeClaimsAllocateNothing)
{
    if (SANITIZED)
        GTEST_SKIP() << "address-space limits do not work under the sanitizers";
    struct claim {
        const char *what, *entry, *err;
        int status;
    } claims[] = {
        {"bch stored_size 2^40", "entry a bch=1 data=abc stored_size=0x10000000000",
         "ondrax_check: truncated data for a\n", 3},
        {"bch payload_size and stored_size near 2^64",
         "entry a bch=1 data=abc payload_size=0xffffffffffffff00 stored_size=0xfffffffffffff000",
         "ondrax_check: truncated data for a\n", 3},
        // 17293822569102704641 + 1 * ceil(P / 15) wraps to 2, the true stored size.
        {"payload_size whose stored size wraps to the real one",
         "entry a bch=1 zeros=1 payload_size=17293822569102704641", "", 3},
        {"no-ecc stored_size 2^40", "entry a data=abc stored_size=0x10000000000",
         "ondrax_check: truncated or corrupt entry header\n", 3},
        {"no-ecc stored_size 2^64 - 1", "entry a data=abc stored_size=0xffffffffffffffff",
         "ondrax_check: truncated archive\n", 3},
    };
    temp_dir d;
    for (const claim &c : claims) {
        SCOPED_TRACE(c.what);
        std::string archive = d / "a.ondrax";
        make_archive(archive, std::string("header\n") + c.entry + "\nentry b zeros=1\nend\n");
        for (const char *json : {"", "--json"}) {
            run_result r = check(json[0] ? std::vector<std::string>{archive, json}
                                     : std::vector<std::string>{archive},
                             32 * MiB);
            EXPECT_EQ(r.status, c.status);
            if (c.err[0])
                EXPECT_EQ(r.err, c.err);
            else
                EXPECT_EQ(r.err.find("out of memory"), std::string::npos) << r.err;
        }
    }
}

// The longest name the format allows, in both reports.
TEST(RobustBounds, NameOf65535Bytes)
{
    temp_dir d;
    std::string archive = d / "a.ondrax", name(65535, 'n');
    make_archive(archive, "header\nentry " + name + " bch=3 data=abc flip=0:1\nend\n");
    run_result text = check({archive});
    ASSERT_EQ(text.status, 0) << text.err;
    // A path wider than its column widens that row: two spaces, the rest.
    EXPECT_EQ(text.out.find("\n" + name + "  0003   1          1 "), text.out.find('\n'));
    EXPECT_NE(text.out.find("\n1 entries checked (1 BCH, 0 no-ECC)\n"), std::string::npos);
    run_result json = check({archive, "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_NE(json.out.find("{\"path\": \"" + name + "\", \"poly\": \"0003\""), std::string::npos);
}

// Entries whose codes alternate between fields (m = 7, 22, 13) rebuild the
// one cached field each time; every count must still be that entry's own.
TEST(RobustBounds, AlternatingFieldsStayCorrect)
{
    temp_dir d;
    std::string archive = d / "a.ondrax";
    make_archive(archive, "header\n"
                          "entry a bch=2 random=40 flips=1 flipseed=1 blocks=1\n"
                          "entry b bch=78 random=40 flips=2 flipseed=2 blocks=1\n"
                          "entry c bch=24 random=40 flips=1 flipseed=3 blocks=1\n"
                          "entry d bch=2 random=40 flips=2 flipseed=4 blocks=1\n"
                          "entry e bch=78 random=40 flips=1 flipseed=5 blocks=1\n"
                          "entry f bch=24 random=40 flips=2 flipseed=6 blocks=1\n"
                          "end\n");
    run_result r = check({archive, "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const char *rows[][3] = {{"a", "0002", "1"}, {"b", "004e", "2"}, {"c", "0018", "1"},
                             {"d", "0002", "2"}, {"e", "004e", "1"}, {"f", "0018", "2"}};
    size_t at = 0;
    for (auto &row : rows) {
        std::string want = std::string("{\"path\": \"") + row[0] + "\", \"poly\": \"" + row[1] +
                           "\", \"t\": 2, ";
        at = r.out.find(want, at);
        ASSERT_NE(at, std::string::npos) << want << "\n" << r.out;
        size_t end = r.out.find('\n', at);
        EXPECT_NE(r.out.substr(at, end - at).find(std::string("\"corrected\": ") + row[2] + ","),
                  std::string::npos)
            << r.out.substr(at, end - at);
    }
    EXPECT_NE(r.out.find("\"total_corrected\": 9,"), std::string::npos) << r.out;
}

// ---------------------------------------------------------------------------
// Memory exhaustion inside the codec

// Memory that runs out is a check that could not be made, never a finding.
// Under every address-space limit of a sweep, on each engine, a run prints
// exactly what the run without a limit prints (a decoding thread that could
// not be started aside: its warning goes to standard error), or ends with
// "out of memory" and status 2: never "uncorrectable", status 3 or a signal.
// The sample's code-82 entry needs the 32 MiB field of m = 22; the second
// archive mixes fields and sizes, so that with --jobs chunks, batches and
// the walking thread's own entries all decode under the limits.
TEST(RobustCodecMemory, EveryLimitGivesTheFullReportOrOutOfMemory)
{
    if (SANITIZED)
        GTEST_SKIP() << "address-space limits do not work under the sanitizers";
    temp_dir d;
    const std::string sample = d / "sample.ondrax", mixed = d / "mixed.ondrax";
    make_archive(sample, read_file(ONDRAX_SAMPLE_DESC));
    make_archive(mixed, "header\n"
                        "entry big13 bch=23 random=300000 seed=1 flips=1 flipseed=1 blocks=40\n"
                        "entry big22 bch=82 random=200000 seed=2 flips=3 flipseed=2 blocks=2\n"
                        "entry mid14 bch=33 random=40000 seed=3 flips=4 flipseed=3\n"
                        "entry mid16 bch=44 random=30000 seed=4 flips=2 flipseed=4\n"
                        "entry tiny7 bch=2 random=40 flips=1 flipseed=5 blocks=1\n"
                        "entry tiny21 bch=77 random=100 flip=0:5\n"
                        "entry sound22 bch=82 random=8000 seed=6\n"
                        "entry plain random=5000\n"
                        "end\n");
    const std::vector<std::vector<std::string>> option_sets = {
        {}, {"--json"}, {"--margin", "--risk"}, {"--jobs", "8"}};
    const std::string thread_warning = "ondrax_check: warning: started ";
    // Below some limit the program cannot start at all: the loader cannot
    // map its libraries, or a sanitizer's runtime dies setting itself up
    // before main.  A run there never checked anything; a limit counts when
    // the checker can at least answer a call without arguments (status 1).
    std::map<long, bool> starts;
    auto can_start = [&](long limit) {
        auto it = starts.find(limit);
        if (it == starts.end()) {
            run_options opt;
            opt.as_limit = limit;
            it = starts.emplace(limit, run({ONDRAX_CHECK_BIN}, opt).status == 1).first;
        }
        return it->second;
    };
    for (const char *engines : {"ONDRAX_DISABLE_CPU_FEATURES=0", "ONDRAX_DISABLE_CPU_FEATURES=1"})
        for (const std::string &archive : {sample, mixed})
            for (const std::vector<std::string> &opts : option_sets) {
                std::vector<std::string> argv = {"env", engines, ONDRAX_CHECK_BIN, archive};
                argv.insert(argv.end(), opts.begin(), opts.end());
                std::string what = std::string(engines) + " " + archive;
                for (const std::string &o : opts)
                    what += " " + o;
                SCOPED_TRACE(what);
                run_result free_run = run(argv);
                ASSERT_LT(free_run.status, 2) << free_run.err;
                int full = 0, short_of_memory = 0;
                for (long limit = 8 * MiB; limit <= 160 * MiB; limit += limit < 64 * MiB ? 4 * MiB : 16 * MiB) {
                    SCOPED_TRACE("limit " + std::to_string(limit / MiB) + " MiB");
                    if (!can_start(limit))
                        continue;
                    run_options opt;
                    opt.as_limit = limit;
                    run_result r = run(argv, opt);
                    std::string err;
                    std::istringstream lines(r.err);
                    for (std::string line; std::getline(lines, line);)
                        if (line.rfind(thread_warning, 0) != 0)
                            err += line + "\n";
                    if (r.status == 2 && err.size() >= 28 &&
                        err.compare(err.size() - 28, 28, "ondrax_check: out of memory\n") == 0) {
                        short_of_memory++;
                        continue;
                    }
                    full++;
                    EXPECT_EQ(r.status, free_run.status) << r.err;
                    EXPECT_EQ(r.out, free_run.out);
                    EXPECT_EQ(err, free_run.err);
                }
                // The sweep spans both outcomes.
                EXPECT_GT(full, 0);
                EXPECT_GT(short_of_memory, 0);
            }
}

// ---------------------------------------------------------------------------
// The archive is only read

struct snapshot {
    std::string bytes;
    off_t size;
    timespec mtime, ctime;
};

snapshot take(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        std::abort();
    return {read_file(path), st.st_size, st.st_mtim, st.st_ctim};
}

void expect_same(const snapshot &a, const snapshot &b)
{
    EXPECT_EQ(a.size, b.size);
    EXPECT_TRUE(a.bytes == b.bytes) << "archive bytes changed";
    EXPECT_EQ(a.mtime.tv_sec, b.mtime.tv_sec);
    EXPECT_EQ(a.mtime.tv_nsec, b.mtime.tv_nsec);
    EXPECT_EQ(a.ctime.tv_sec, b.ctime.tv_sec);
    EXPECT_EQ(a.ctime.tv_nsec, b.ctime.tv_nsec);
}

// Correctable, uncorrectable and no-ECC entries: a checker that "repaired"
// anything would show here.
const char *const DAMAGED = "header\n"
                            "entry a bch=7 random=300 flips=2 flipseed=1 blocks=1\n"
                            "entry b bch=1 data=hello flip=0:0,0:9\n"
                            "entry c zeros=9\n"
                            "end\n";

void check_leaves_unchanged(const std::string &archive)
{
    snapshot before = take(archive);
    for (const char *opt : {"--margin", "--json"}) {
        run_result r = check({archive, opt});
        EXPECT_EQ(r.status, 3) << r.err;
    }
    expect_same(before, take(archive));
}

// Unmounts in its destructor, so that no mount outlives the test.
struct bind_mount {
    std::string target;
    bool mounted = false;
    ~bind_mount()
    {
        if (mounted && run({"umount", target}).status != 0)
            run({"umount", "-l", target});
    }
};

TEST(RobustReadOnly, ArchiveUnchangedWritableReadOnlyAndOnReadOnlyMount)
{
    temp_dir d;
    fs::create_directory(d / "src");
    std::string archive = d / "src/a.ondrax";
    make_archive(archive, DAMAGED);
    {
        SCOPED_TRACE("writable file");
        check_leaves_unchanged(archive);
    }
    chmod(archive.c_str(), 0444);
    {
        SCOPED_TRACE("mode 0444");
        check_leaves_unchanged(archive);
    }

    bind_mount m{d / "ro"};
    fs::create_directory(m.target);
    if (run({"mount", "--bind", d / "src", m.target}).status != 0)
        GTEST_SKIP() << "bind mounts are not permitted here";
    m.mounted = true;
    run_result ro = run({"mount", "-o", "remount,ro,bind", m.target});
    ASSERT_EQ(ro.status, 0) << ro.err;
    std::string on_ro = m.target + "/a.ondrax";
    ASSERT_NE(access(on_ro.c_str(), W_OK), 0) << "the bind mount is still writable";
    ASSERT_EQ(errno, EROFS);
    SCOPED_TRACE("read-only bind mount");
    check_leaves_unchanged(on_ro);
}

// Every open of the archive, in every process, asks for reading only.
TEST(RobustReadOnly, ArchiveOpenedReadOnly)
{
    if (!have("strace"))
        GTEST_SKIP() << "strace is not installed";
    temp_dir d;
    std::string archive = d / "a.ondrax";
    make_archive(archive, DAMAGED);
    for (const char *opt : {"--margin", "--json"}) {
        std::string log = d / "strace.log";
        run_result r = run({"env", UNTRACED_LEAKS, "strace", "-f", "-o", log, "-e",
                        "trace=openat,open", ONDRAX_CHECK_BIN, archive, opt});
        if (r.status != 3 && r.err.find("ptrace") != std::string::npos)
            GTEST_SKIP() << "strace cannot trace here: " << r.err;
        ASSERT_EQ(r.status, 3) << r.err;
        std::istringstream lines(read_file(log));
        int opens = 0;
        for (std::string line; std::getline(lines, line);) {
            if (line.find("\"" + archive + "\"") == std::string::npos)
                continue;
            opens++;
            EXPECT_NE(line.find("O_RDONLY"), std::string::npos) << line;
            for (const char *flag : {"O_WRONLY", "O_RDWR", "O_CREAT", "O_TRUNC", "O_APPEND"})
                EXPECT_EQ(line.find(flag), std::string::npos) << line;
        }
        EXPECT_GE(opens, 1) << "the archive was never opened";
    }
}

// ---------------------------------------------------------------------------
// Faults while reading

// Runs the checker under strace, which holds the checker's n-th `call` on
// the archive for a few seconds; meanwhile change() alters the archive.
run_result run_with_held_call(const std::string &archive, const char *call, int n,
                          void (*change)(const std::string &),
                          const std::vector<std::string> &prefix = {},
                          const std::string &checker = ONDRAX_CHECK_BIN)
{
    std::vector<std::string> argv = prefix;
    for (std::string a :
         {"env", UNTRACED_LEAKS, "strace", "-o", "/dev/null", "-P", archive.c_str(), "-e"})
        argv.push_back(a);
    argv.push_back(std::string("trace=") + call);
    argv.push_back("-e");
    argv.push_back(std::string("inject=") + call + ":delay_enter=3000000:when=" +
                   std::to_string(n));
    argv.push_back(checker);
    argv.push_back(archive);
    std::thread changer([&] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        change(archive);
    });
    run_result r = run(argv);
    changer.join();
    return r;
}

// A 6 MB entry, read in several chunks, whose file is cut to 1 MB after the size
// check and the first read: "truncated data", no report, and the run says
// that the file changed, which makes it no check (status 2), not data loss.
TEST(RobustFaults, FileShrinksWhileRead)
{
    if (!have("strace"))
        GTEST_SKIP() << "strace is not installed";
    temp_dir d;
    std::string archive = d / "big.ondrax";
    make_archive(archive, "header\nentry big bch=41 random=6000000\nend\n");
    // Reads on the archive (all positioned): the magic, the walk's first
    // buffer, then the entry's first chunk, which is held.
    run_result r = run_with_held_call(archive, "pread64", 3, [](const std::string &path) {
        if (truncate(path.c_str(), 1000000) != 0)
            std::abort();
    });
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ondrax_check: truncated data for big\nondrax_check: warning: " + archive +
                         " changed while it was checked; its figures may mix old and new "
                         "contents.\n");
}

// An archive replaced by a rename while it is read (as a daemon that
// commits by rename replaces it) is checked as the file that was open, and
// the run says so; its status is that of the figures.
TEST(RobustFaults, ArchiveReplacedWhileReadIsNoted)
{
    if (!have("strace"))
        GTEST_SKIP() << "strace is not installed";
    temp_dir d;
    std::string archive = d / "big.ondrax";
    make_archive(archive, "header\nentry big bch=41 random=6000000 flips=1\nend\n");
    run_result before = check({archive});
    ASSERT_EQ(before.status, 0) << before.err;
    // The entry's first chunk is held while another file takes the name.
    run_result r = run_with_held_call(archive, "pread64", 3, [](const std::string &path) {
        std::filesystem::copy_file(path, path + ".new");
        if (std::rename((path + ".new").c_str(), path.c_str()) != 0)
            std::abort();
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, before.out);
    EXPECT_EQ(r.err, "ondrax_check: note: " + archive +
                         " was replaced while it was checked; the figures are those of the file "
                         "that was open.\n");
}

// The user for whom the archive is unreadable: nobody, when the tests run
// as root (who may read anything), else the caller itself with the file at
// mode 0000.  Fills the command prefix and the mode; false when neither works.
bool unprivileged(std::vector<std::string> *prefix, mode_t *mode)
{
    if (geteuid() != 0) {
        *prefix = {};
        *mode = 0;
        return true;
    }
    *prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    *mode = 0600;
    std::vector<std::string> probe = *prefix;
    probe.push_back("true");
    return have("setpriv") && run(probe).status == 0;
}

// An archive that the user may not read cannot be opened, and the message
// says why; one that becomes unreadable between the look at its magic and
// the walk cannot be opened either, and says why too.  One in a directory
// the user may not search cannot be looked at.
TEST(RobustFaults, UnreadableArchive)
{
    std::vector<std::string> as_user;
    static mode_t denied_mode; // static: read by a callback without captures
    if (!unprivileged(&as_user, &denied_mode))
        GTEST_SKIP() << "running as root and cannot switch to user nobody (setpriv)";
    temp_dir d;
    chmod(d.path().c_str(), 0755);
    std::string archive = d / "a.ondrax";
    make_archive(archive, DAMAGED);
    chmod(archive.c_str(), denied_mode);

    // A copy of the checker the other user can reach: the build tree may lie
    // below a directory only its owner may enter.
    std::string checker = d / "ondrax_check";
    std::filesystem::copy_file(ONDRAX_CHECK_BIN, checker);
    chmod(checker.c_str(), 0755);

    std::vector<std::string> argv = as_user;
    argv.push_back(checker);
    argv.push_back(archive);
    run_result denied = run(argv);
    EXPECT_EQ(denied.status, 2);
    EXPECT_EQ(denied.out, "");
    EXPECT_EQ(denied.err, "ondrax_check: cannot open " + archive + ": Permission denied\n");
    // The path as it was given, not made absolute.
    argv.back() = "a.ondrax";
    run_options in_dir;
    in_dir.cwd = d.path();
    run_result relative = run(argv, in_dir);
    EXPECT_EQ(relative.status, 2);
    EXPECT_EQ(relative.err, "ondrax_check: cannot open a.ondrax: Permission denied\n");

    // In a directory the user may not search, the archive is there all the
    // same: the path cannot be looked at, which is not "no such file".
    fs::create_directory(d / "priv");
    std::string hidden = d / "priv/a.ondrax";
    make_archive(hidden, DAMAGED);
    chmod((d / "priv").c_str(), 0);
    argv.back() = hidden;
    run_result unsearchable = run(argv);
    EXPECT_EQ(unsearchable.status, 2);
    EXPECT_EQ(unsearchable.out, "");
    EXPECT_EQ(unsearchable.err, "ondrax_check: cannot access " + hidden + ": Permission denied\n");

    if (!have("strace"))
        GTEST_SKIP() << "strace is not installed";
    chmod(archive.c_str(), 0644);
    // The second open of the archive is the walk's; it is held while the
    // file becomes unreadable.
    run_result late = run_with_held_call(
        archive, "openat", 2,
        [](const std::string &path) { chmod(path.c_str(), denied_mode); }, as_user, checker);
    EXPECT_EQ(late.status, 2);
    EXPECT_EQ(late.out, "");
    EXPECT_EQ(late.err, "ondrax_check: cannot open " + archive + ": Permission denied\n");
}

} // namespace
