// archive_io's direct reads ahead, from inside: every read and every view
// gives the file's bytes, whatever the request size, the depth, the reader
// (io_uring or the reader thread with pread), the order of the reads and the
// number of threads; a cancel ends them; a rate limit spaces them, or below
// what one request needs turns them off.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "check/io/archive_io.h"
#include "support/temp_dir.h"

namespace {

constexpr uint64_t MiB = 1024 * 1024;

std::string random_bytes(size_t n, uint64_t seed)
{
    std::mt19937_64 gen(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = static_cast<char>(gen());
    return s;
}

bool takes_direct(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_DIRECT);
    if (fd < 0)
        return false;
    void *buf = nullptr;
    bool ok = posix_memalign(&buf, 4096, 4096) == 0 && pread(fd, buf, 4096, 0) >= 0;
    std::free(buf);
    close(fd);
    return ok;
}

archive_io_ptr open_direct(const std::string &path, uint64_t request, unsigned depth, bool uring,
                           uint64_t max_rate = 0)
{
    archive_io_options opts;
    opts.direct = true;
    opts.request = request;
    opts.depth = depth;
    opts.uring = uring;
    opts.max_rate = max_rate;
    archive_io *io = nullptr;
    int error = 0;
    EXPECT_EQ(archive_io_open(path.c_str(), &opts, &io, &error), 0) << std::strerror(error);
    return archive_io_ptr(io);
}

// The len bytes at offset through a view when one is held (1), else
// through archive_io_pread (0); *got what came.
int read_either(archive_io *io, uint64_t offset, size_t len, std::string *got)
{
    archive_io_view v;
    if (archive_io_view_begin(io, offset, len, &v) == 1) {
        got->assign(reinterpret_cast<const char *>(v.part[0]), v.len[0]);
        got->append(reinterpret_cast<const char *>(v.part[1]), v.len[1]);
        archive_io_view_end(io, &v);
        return 1;
    }
    got->assign(len, '\0');
    ssize_t n = archive_io_pread(io, got->data(), len, offset);
    got->resize(n > 0 ? static_cast<size_t>(n) : 0);
    return 0;
}

struct shape {
    uint64_t request;
    unsigned depth;
    bool uring;
};

const shape SHAPES[] = {
    {MiB, 1, true}, {MiB, 2, false}, {MiB, 8, true}, {2 * MiB, 3, false}, {MiB, 8, false},
};

class ReadAhead : public ::testing::Test {
protected:
    void SetUp() override
    {
        path = dir / "a.bin";
        bytes = random_bytes(5 * MiB + 12345, 1);
        write_file(path, bytes);
        if (!takes_direct(path))
            GTEST_SKIP() << dir.path() << " refuses O_DIRECT";
    }
    std::string expect(uint64_t offset, size_t len) const
    {
        return offset >= bytes.size() ? std::string() : bytes.substr(offset, len);
    }
    temp_dir dir;
    std::string path, bytes;
};

// Reads in file order across the requests' ends, a read behind the requests,
// one far ahead of them, one past the end and one larger than a request.
TEST_F(ReadAhead, TheFileBytesWhateverTheOrder)
{
    for (const shape &s : SHAPES) {
        SCOPED_TRACE(std::to_string(s.request) + " x " + std::to_string(s.depth) +
                     (s.uring ? " io_uring" : " pread"));
        archive_io_ptr io = open_direct(path, s.request, s.depth, s.uring);
        const std::string reader = archive_io_reader(io.get());
        if (s.uring && reader != "io_uring")
            std::printf("io_uring refused here: %s\n", reader.c_str());
        EXPECT_EQ(reader, s.uring && reader == "io_uring" ? "io_uring" : "pread");
        struct step {
            uint64_t offset;
            size_t len;
        };
        std::vector<step> steps;
        for (uint64_t at = 0; at < 3 * MiB; at += 262144 + 1000)
            steps.push_back({at, 262144 + 1000});
        steps.push_back({1000, 5000});                          // behind
        steps.push_back({bytes.size() - 700000, 300000});       // far ahead
        steps.push_back({bytes.size() - 400000, 400000});       // to the end
        steps.push_back({bytes.size() - 100, 4096});            // past the end
        steps.push_back({bytes.size(), 4096});                  // at the end
        steps.push_back({333, static_cast<size_t>(2 * MiB + 77)}); // more than a request
        int held = 0;
        std::string got;
        for (const step &st : steps) {
            held += read_either(io.get(), st.offset, st.len, &got);
            EXPECT_EQ(got, expect(st.offset, st.len)) << "at " << st.offset;
            got.assign(st.len, '\0');
            ssize_t n = archive_io_pread(io.get(), got.data(), st.len, st.offset);
            got.resize(n > 0 ? static_cast<size_t>(n) : 0);
            EXPECT_EQ(got, expect(st.offset, st.len)) << "pread at " << st.offset;
        }
        EXPECT_GT(held, 0) << "no read was held by the requests ahead";
    }
}

// Threads that each take every eighth chunk, in order, share the requests.
TEST_F(ReadAhead, ThreadsShareTheRequests)
{
    for (const shape &s : SHAPES) {
        SCOPED_TRACE(std::to_string(s.request) + " x " + std::to_string(s.depth));
        archive_io_ptr io = open_direct(path, s.request, s.depth, s.uring);
        constexpr size_t CHUNK = 200000;
        constexpr unsigned THREADS = 8;
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < THREADS; t++)
            threads.emplace_back([&, t] {
                std::string got;
                for (uint64_t at = t * CHUNK; at < bytes.size(); at += THREADS * CHUNK) {
                    read_either(io.get(), at, CHUNK, &got);
                    if (got != expect(at, CHUNK))
                        wrong++;
                }
            });
        for (std::thread &t : threads)
            t.join();
        EXPECT_EQ(wrong.load(), 0);
    }
}

TEST_F(ReadAhead, CancelEndsEveryRead)
{
    for (bool uring : {true, false}) {
        archive_io_ptr io = open_direct(path, MiB, 2, uring);
        std::string got;
        read_either(io.get(), 0, 100000, &got);
        EXPECT_EQ(got, expect(0, 100000));
        archive_io_cancel(io.get());
        archive_io_view v;
        errno = 0;
        EXPECT_EQ(archive_io_view_begin(io.get(), 100000, 1000, &v), -1);
        EXPECT_EQ(errno, ECANCELED);
        char buf[1000];
        errno = 0;
        EXPECT_EQ(archive_io_pread(io.get(), buf, sizeof buf, 3 * MiB), -1);
        EXPECT_EQ(errno, ECANCELED);
    }
}

// Under a limit a request is one read under it: the limit still holds (a
// lower bound on the time, as for every read), and below what a request of
// the least size needs, the reads are the synchronous ones.
TEST_F(ReadAhead, RateLimitSpacesTheRequests)
{
    archive_io_ptr slow = open_direct(path, 0, 0, true, 31 * MiB);
    EXPECT_STREQ(archive_io_reader(slow.get()), "synchronous");

    std::string big = dir / "big.bin";
    write_file(big, random_bytes(48 * MiB, 2));
    const double rate = 32.0 * MiB;
    archive_io_ptr io = open_direct(big, 0, 0, true, 32 * MiB);
    EXPECT_STRNE(archive_io_reader(io.get()), "synchronous");
    auto start = std::chrono::steady_clock::now();
    std::string got;
    uint64_t total = 0;
    for (uint64_t at = 0; at < 48 * MiB; at += 256 * 1024) {
        read_either(io.get(), at, 256 * 1024, &got);
        total += got.size();
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(total, 48 * MiB);
    EXPECT_GE(seconds, 48 * MiB / rate - 1);
}

} // namespace
