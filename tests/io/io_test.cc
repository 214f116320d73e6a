// How the checker reads its archive, seen from outside: the page cache left as
// it was found (fincore before and after), --max-rate holding a lower bound on
// the elapsed time, and --direct where the file system refuses O_DIRECT
// (ramfs), where it takes it, and on tmpfs, which does either by the kernel's
// age.  None of them changes a report byte.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/archive_maker.h"
#include "support/page_cache.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

constexpr long MiB = 1024 * 1024;

// Bytes of path in the page cache, as fincore tells; -1 when it cannot.
long long resident(const std::string &path)
{
    run_result r = run({"fincore", "--bytes", "--noheadings", "--output", "RES", path});
    if (r.status != 0)
        return -1;
    return std::strtoll(r.out.c_str(), nullptr, 10);
}

// Reads [offset, offset + len) of path into the page cache, and no more: no
// read-ahead that could still be under way when the check starts.
void cache_range(const std::string &path, off_t offset, size_t len)
{
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    std::vector<char> buf(len);
    ASSERT_EQ(pread(fd, buf.data(), len, offset), static_cast<ssize_t>(len));
    close(fd);
}

long long file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Many entries (the walk drops pages between them) and one large one (pages
// dropped behind the read within an entry), about 32 MiB.
const char *const LARGE =
    "header\nrepeat 3000 f/ bch=44 random=8000\nentry big bch=23 random=8000000\nend\n";

// The page cache as found: none of an evicted file stays, a cached one stays
// whole, and a file cached in part keeps that part only.  fincore tells the
// bytes; mincore which pages came and went (a page of the other tests'
// making may go meanwhile: such a case is tried again).
TEST(PageCache, LeftAsFound)
{
    if (!have("fincore"))
        GTEST_SKIP() << "fincore (util-linux) is not installed";
    temp_dir d;
    std::string archive = d / "a.ondrax";
    make_archive(archive, LARGE);
    if (!evict(archive))
        GTEST_SKIP() << "the page cache of " << d.path() << " cannot be dropped (tmpfs?)";
    run_result plain = run_check({archive});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(resident(archive), 0);

    const long long size = file_size(archive);
    for (const char *jobs : {"", "8"})
        for (const char *what : {"evicted", "part", "whole"}) {
            SCOPED_TRACE(std::string(what) + (*jobs ? " --jobs " : "") + jobs);
            size_t came = 0, went = 0;
            long long before = 0, after = 0;
            for (int attempt = 0; attempt < 3; attempt++) {
                ASSERT_TRUE(evict(archive));
                if (std::string(what) == "part")
                    cache_range(archive, 8 * MiB, 12 * MiB);
                else if (std::string(what) == "whole")
                    cache_range(archive, 0, static_cast<size_t>(size));
                before = resident(archive);
                std::vector<unsigned char> was = pages_of(archive);
                run_result r = *jobs ? run_check({archive, "--jobs", jobs}) : run_check({archive});
                EXPECT_EQ(r.status, 0);
                EXPECT_EQ(r.out, plain.out);
                after = resident(archive);
                std::vector<unsigned char> is = pages_of(archive);
                ASSERT_EQ(is.size(), was.size());
                came = went = 0;
                for (size_t i = 0; i < is.size(); i++) {
                    came += is[i] && !was[i];
                    went += was[i] && !is[i];
                }
                if (came == 0 && went == 0)
                    break;
            }
            EXPECT_EQ(came, 0u) << "pages the check brought in and left";
            EXPECT_EQ(went, 0u) << "pages resident before and dropped";
            EXPECT_EQ(after, before);
        }
}

// At most RATE bytes in any one second: reading S bytes takes more than
// S / RATE - 1 seconds, with threads too.  The report is the unthrottled
// one.
TEST(MaxRate, HoldsALowerBoundOnTheElapsedTime)
{
    temp_dir d;
    std::string archive = d / "a.ondrax";
    make_archive(archive, "header\nentry a bch=23 random=60000\nentry b bch=44 random=40000\n"
                          "entry c data=plain\nend\n");
    run_result plain = run_check({archive});
    ASSERT_EQ(plain.status, 0) << plain.err;
    const double size = static_cast<double>(file_size(archive));
    const double rate = 32 * 1024;
    for (const char *jobs : {"", "4"}) {
        SCOPED_TRACE(*jobs ? "--jobs 4" : "one thread");
        auto start = std::chrono::steady_clock::now();
        run_result r = *jobs ? run_check({archive, "--max-rate", "32K", "--jobs", jobs})
                             : run_check({archive, "--max-rate", "32K"});
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, plain.out);
        EXPECT_EQ(r.err, plain.err);
        EXPECT_GE(seconds, size / rate - 1) << size << " bytes at 32 KiB/s";
        std::printf("%.0f bytes at --max-rate 32K%s%s: %.2f s (lower bound %.2f s)\n", size,
                    *jobs ? " --jobs " : "", jobs, seconds, size / rate - 1);
    }
}

// Whether open with O_DIRECT and one aligned read work on a file of dir.
bool takes_direct(const std::string &dir)
{
    std::string probe = dir + "/direct-probe";
    write_file(probe, std::string(8192, 'x'));
    int fd = open(probe.c_str(), O_RDONLY | O_DIRECT);
    bool ok = false;
    if (fd >= 0) {
        void *buf = nullptr;
        if (posix_memalign(&buf, 4096, 4096) == 0) {
            ok = pread(fd, buf, 4096, 0) == 4096;
            std::free(buf);
        }
        close(fd);
    }
    unlink(probe.c_str());
    return ok;
}

// A file system mounted for a test, unmounted and removed at the end.
struct test_mount {
    std::string dir;
    bool mounted = false;
    test_mount(const std::string &at, const char *type, const char *source, const char *data)
        : dir(at)
    {
        mkdir(dir.c_str(), 0755);
        mounted = mount(source, dir.c_str(), type, 0, data) == 0;
    }
    ~test_mount()
    {
        if (mounted)
            umount2(dir.c_str(), MNT_DETACH);
        rmdir(dir.c_str());
    }
};

// What a run with --direct says, once, where the file system refuses it.
std::string refused_warning(const std::string &archive)
{
    return "ondrax_check: warning: " + archive +
           ": the file system refuses direct reads; its cached pages were dropped and it is read "
           "through the page cache\n";
}

const char *const SMALL = "header\nentry a bch=23 random=30000 flips=1\nentry b bch=44 zeros=5000\n"
                          "entry c data=plain\nend\n";

// ramfs has no direct I/O: the run says so once and reads normally.
TEST(Direct, RefusedReadsThroughThePageCache)
{
    temp_dir d;
    test_mount ram(d / "ram", "ramfs", "none", nullptr);
    if (!ram.mounted)
        GTEST_SKIP() << "cannot mount ramfs here: " << std::strerror(errno);
    ASSERT_FALSE(takes_direct(ram.dir));
    std::string archive = ram.dir + "/a.ondrax";
    make_archive(archive, SMALL);
    for (std::vector<std::string> args : {std::vector<std::string>{archive},
                                          std::vector<std::string>{archive, "--json"}}) {
        run_result want = run_check(args);
        ASSERT_EQ(want.status, 0) << want.err;
        args.insert(args.begin(), "--direct");
        run_result r = run_check(args);
        EXPECT_EQ(r.status, want.status);
        EXPECT_EQ(r.out, want.out);
        EXPECT_EQ(r.err, refused_warning(archive) + want.err);
    }
}

// tmpfs refuses O_DIRECT before Linux 6.6 and takes it since (its pages are
// the file's only copy).  Either way the report is the plain one, with the
// warning only where it refuses.
TEST(Direct, TmpfsEitherWay)
{
    temp_dir d;
    test_mount tmp(d / "tmp", "tmpfs", "none", "size=16m");
    if (!tmp.mounted)
        GTEST_SKIP() << "cannot mount tmpfs here: " << std::strerror(errno);
    std::string archive = tmp.dir + "/a.ondrax";
    make_archive(archive, SMALL);
    const bool takes = takes_direct(tmp.dir);
    std::printf("tmpfs %s O_DIRECT here\n", takes ? "takes" : "refuses");
    run_result plain = run_check({archive});
    ASSERT_EQ(plain.status, 0) << plain.err;
    run_result r = run_check({archive, "--direct"});
    EXPECT_EQ(r.status, plain.status);
    EXPECT_EQ(r.out, plain.out);
    EXPECT_EQ(r.err, (takes ? std::string() : refused_warning(archive)) + plain.err);
}

// A directory on a file system that takes O_DIRECT: the test's own, else an
// ext4 image mounted on a loop device; "" when there is none.
std::string direct_dir(const temp_dir &d, std::unique_ptr<test_mount> *loop)
{
    if (takes_direct(d.path()))
        return d.path();
    std::string image = d / "ext4.img";
    if (run({"truncate", "-s", "64M", image}).status != 0 ||
        run({"mkfs.ext4", "-q", "-F", image}).status != 0)
        return "";
    *loop = std::make_unique<test_mount>(d / "ext4", "ext4", image.c_str(), nullptr);
    if (!(*loop)->mounted) {
        // mount(2) takes no image file; mount(8) sets up the loop device.
        if (run({"mount", "-o", "loop", image, (*loop)->dir}).status != 0)
            return "";
        (*loop)->mounted = true;
    }
    return takes_direct((*loop)->dir) ? (*loop)->dir : "";
}

// Where O_DIRECT works every stored byte is read with it (strace shows the
// flag), nothing is said, and the file's pages stay out of the cache.
TEST(Direct, AcceptedReadsPastTheCache)
{
    if (!have("strace"))
        GTEST_SKIP() << "strace is not installed";
    temp_dir d;
    std::unique_ptr<test_mount> loop;
    std::string dir = direct_dir(d, &loop);
    if (dir.empty())
        GTEST_SKIP() << "no file system here takes O_DIRECT";
    std::string archive = dir + "/a.ondrax";
    make_archive(archive, SMALL);
    run_result plain = run_check({archive});
    ASSERT_EQ(plain.status, 0) << plain.err;

    std::string trace = d / "trace";
    run_result r = run({"env", UNTRACED_LEAKS, "strace", "-f", "-o", trace, "-P", archive, "-e",
                        "trace=openat", ONDRAX_CHECK_BIN, archive, "--direct"});
    EXPECT_EQ(r.status, plain.status);
    EXPECT_EQ(r.out, plain.out);
    EXPECT_EQ(r.err, plain.err);
    EXPECT_NE(read_file(trace).find("O_RDONLY|O_DIRECT"), std::string::npos) << read_file(trace);

    if (have("fincore") && evict(archive)) {
        r = run_check({archive, "--direct"});
        EXPECT_EQ(r.out, plain.out);
        EXPECT_EQ(resident(archive), 0);
    }
}

} // namespace
