// The checker binary where its output goes somewhere unusual or its input
// is not what it seems: names on a terminal, a report that cannot be
// written, a file whose reported size is wrong, and an interrupt while the
// progress line is shown.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/archive_maker.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

// ---- children on a pseudo-terminal ----

// A child whose standard output or standard error (or both) is a pty in raw
// mode, so that its bytes arrive unchanged; with isig, a control character
// written to the master still signals it as a keyboard would.
struct pty_child {
    pid_t pid = -1;
    int master = -1;
    std::string got; // everything read from the master so far
};

pty_child start_on_pty(const std::vector<std::string> &argv, bool out_on_pty,
                       const std::string &other_stream_file, bool isig = false)
{
    termios raw{};
    cfmakeraw(&raw);
    if (isig) {
        raw.c_lflag |= ISIG;
        raw.c_cc[VINTR] = 0x03; // Ctrl-C
    }
    pty_child c;
    c.pid = forkpty(&c.master, nullptr, &raw, nullptr);
    if (c.pid < 0)
        std::abort();
    if (c.pid == 0) {
        int fd = open(other_stream_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || dup2(fd, out_on_pty ? STDERR_FILENO : STDOUT_FILENO) < 0)
            _exit(126);
        exec_program(argv);
    }
    return c;
}

// Reads from the master until want has arrived (true) or the child's side
// is closed or 60 s have passed (false); with want "", until closed.
bool read_pty(pty_child *c, const std::string &want)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char buf[4096];
    while (want.empty() || c->got.find(want) == std::string::npos) {
        pollfd pfd{c->master, POLLIN, 0};
        if (std::chrono::steady_clock::now() > deadline || poll(&pfd, 1, 100) < 0)
            return false;
        if (!(pfd.revents & (POLLIN | POLLHUP)))
            continue;
        ssize_t n = read(c->master, buf, sizeof buf);
        if (n <= 0) // EIO once the child's side is closed
            return want.empty();
        c->got.append(buf, static_cast<size_t>(n));
    }
    return true;
}

// Reads the rest and reaps the child; its wait status.
int finish(pty_child *c)
{
    read_pty(c, "");
    close(c->master);
    int st = 0;
    if (waitpid(c->pid, &st, 0) != c->pid)
        std::abort();
    return st;
}

std::string replace_all(std::string s, const std::string &from, const std::string &to)
{
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
        s.replace(p, from.size(), to);
    return s;
}

// ---- names on a terminal ----

// A name that clears the screen and forges a line, with C1 controls raw and
// as UTF-8, DEL, a cut sequence and two printable UTF-8 characters.
const std::string hostile_name = "esc\x1b[2J\nforged\xc2\x9b\x9b\x7f\xe2\x82\xc3\xa9\xe2\x82\xac";
const std::string hostile_masked = "esc?[2J?forged" + std::string(6, '?') + "\xc3\xa9\xe2\x82\xac";

std::string hex(const std::string &s)
{
    std::string out;
    char b[3];
    for (unsigned char ch : s) {
        std::snprintf(b, sizeof b, "%02x", ch);
        out += b;
    }
    return out;
}

TEST(CheckerOutput, NamesMaskedOnTerminalOnlyAndByteForByteThroughPipe)
{
    temp_dir d;
    std::string archive = d / "a.ondrax";
    // The hostile entry has one correction, so its name is also the worst
    // entry and a row of the margin section.
    make_archive(archive, "header\nentry x namehex=" + hex(hostile_name) +
                              " bch=1 data=abc flip=0:3\nentry plain bch=1 data=abc\nend\n");
    struct {
        std::vector<std::string> opts;
        size_t uses; // of the name: its row, the worst entry, then a margin row or a warning
    } cases[] = {{{}, 2}, {{"--margin"}, 3}, {{"--warn-entry-ber", "0"}, 3}};
    for (const auto &[opts, uses] : cases) {
        std::vector<std::string> argv{ONDRAX_CHECK_BIN, archive};
        argv.insert(argv.end(), opts.begin(), opts.end());
        SCOPED_TRACE(opts.empty() ? "plain" : opts[0]);

        // Through a pipe: the names byte for byte, as in a file.
        std::vector<std::string> piped{"sh", "-c", "\"$0\" \"$@\" | cat"};
        piped.insert(piped.end(), argv.begin(), argv.end());
        run_result pipe = run(piped);
        run_result file = run(argv);
        ASSERT_EQ(pipe.status, 0) << pipe.err;
        EXPECT_EQ(pipe.out, file.out);
        size_t n = 0;
        for (size_t p = pipe.out.find(hostile_name); p != std::string::npos;
             p = pipe.out.find(hostile_name, p + 1))
            n++;
        EXPECT_EQ(n, uses) << pipe.out;

        // On a terminal: every use masked, one '?' per byte, the rest as is.
        pty_child c = start_on_pty(argv, true, d / "err");
        int st = finish(&c);
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << read_file(d / "err");
        EXPECT_EQ(c.got, replace_all(pipe.out, hostile_name, hostile_masked));
        EXPECT_EQ(c.got.find('\x1b'), std::string::npos);
        EXPECT_EQ(read_file(d / "err"), "");
    }

    // JSON escapes on its own and is the same on a terminal.
    run_result json = run({ONDRAX_CHECK_BIN, archive, "--json"});
    pty_child c = start_on_pty({ONDRAX_CHECK_BIN, archive, "--json"}, true, d / "err");
    finish(&c);
    EXPECT_EQ(c.got, json.out);
}

// ---- a report that cannot be written ----

TEST(CheckerOutput, WriteErrorOnStandardOutputFailsTheRun)
{
    temp_dir d;
    make_archive(d / "clean.ondrax", "header\nentry a bch=11 random=3000 seed=1 flips=2\nend\n");
    make_archive(d / "bad.ondrax", "header\nentry bad bch=1 data=abc flip=0:0,0:1\nend\n");
    make_archive(d / "many.ondrax", "header\nrepeat 300 entry_ bch=1 data=abc\nend\n");
    make_archive(d / "empty.ondrax", "header\nend\n");
    const std::string full = "ondrax_check: write error: No space left on device\n";
    const std::string fail = "ondrax_check: FAIL: uncorrectable entries present\n";
    struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"clean.ondrax"}, 2, full},
        {{"clean.ondrax", "--json"}, 2, full},
        {{"many.ondrax"}, 2, full}, // fails while the report is written
        {{"many.ondrax", "--json", "--margin"}, 2, full},
        {{"empty.ondrax"}, 2, full},
        {{"empty.ondrax", "--json"}, 2, full},
        // The data-loss verdict stays what a caller sees.
        {{"bad.ondrax"}, 3, full},
        {{"bad.ondrax", "--json"}, 3, fail + full},
    };
    run_options to_full;
    to_full.cwd = d.path();
    to_full.out_file = "/dev/full";
    for (const auto &c : cases) {
        run_result r = run_check(c.args, to_full);
        EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args.size();
        EXPECT_EQ(r.err, c.err) << c.args[0] << " " << c.args.size();
    }

    // A standard error that cannot be written changes nothing.
    run_options in_dir;
    in_dir.cwd = d.path();
    for (const char *name : {"clean.ondrax", "bad.ondrax"}) {
        run_result plain = run({ONDRAX_CHECK_BIN, name, "--json"}, in_dir);
        run_result r = run({"sh", "-c", "exec \"$0\" \"$@\" 2>/dev/full", ONDRAX_CHECK_BIN, name,
                            "--json"},
                           in_dir);
        EXPECT_EQ(r.status, plain.status) << name;
        EXPECT_EQ(r.out, plain.out) << name;
    }
}

// ---- a file whose reported size is wrong ----

// A process whose environment holds the given bytes, which must end in a
// zero byte: /proc/<pid>/environ then reads as exactly these bytes, while it
// is a regular file of size 0.  The process waits on its standard input.
struct environ_holder {
    pid_t pid = -1;
    int hold = -1; // write end of the child's standard input
    explicit environ_holder(const std::string &bytes)
    {
        std::vector<std::string> vars;
        for (size_t start = 0; start < bytes.size();) {
            size_t end = bytes.find('\0', start);
            vars.push_back(bytes.substr(start, end - start));
            start = end + 1;
        }
        std::vector<char *> envp;
        for (std::string &v : vars)
            envp.push_back(v.data());
        envp.push_back(nullptr);
        int fds[2];
        if (pipe(fds) != 0)
            std::abort();
        pid = fork();
        if (pid < 0)
            std::abort();
        if (pid == 0) {
            dup2(fds[0], STDIN_FILENO);
            close(fds[1]);
            char *argv[] = {const_cast<char *>("cat"), nullptr};
            execve("/bin/cat", argv, envp.data());
            _exit(127);
        }
        close(fds[0]);
        hold = fds[1];
    }
    ~environ_holder()
    {
        close(hold);
        waitpid(pid, nullptr, 0);
    }
    std::string path() const { return "/proc/" + std::to_string(pid) + "/environ"; }
};

TEST(CheckerInput, FileWhoseReportedSizeIsWrongIsReadToItsEnd)
{
    temp_dir d;
    struct {
        const char *name, *desc;
    } cases[] = {
        {"valid", "header\nentry a bch=11 random=3000 seed=1 flips=2\nentry b random=10\n"
                  "entry c bch=5 random=70000 seed=2 flips=1\nentry d bch=5 data=abc drop=1\n"
                  "end\n"},
        // Every byte there is read; the real end still makes it truncated.
        {"truncated", "header\nentry a bch=11 random=3000 seed=1\nentry b bch=5 random=70000 "
                      "seed=2\ntruncate -100\nbytes 00\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string archive = d / (std::string(c.name) + ".ondrax");
        make_archive(archive, c.desc);
        std::string bytes = read_file(archive);
        ASSERT_EQ(bytes.back(), '\0');
        environ_holder holder(bytes);
        // The process may not have reached its exec yet.
        for (int i = 0; i < 1000 && read_file(holder.path()) != bytes; i++)
            usleep(1000);
        ASSERT_EQ(read_file(holder.path()), bytes);
        struct stat st;
        ASSERT_EQ(stat(holder.path().c_str(), &st), 0);
        ASSERT_TRUE(S_ISREG(st.st_mode));
        ASSERT_EQ(st.st_size, 0);

        for (std::vector<std::string> opts : {std::vector<std::string>{}, {"--margin"}}) {
            std::vector<std::string> want_argv{ONDRAX_CHECK_BIN, archive};
            std::vector<std::string> got_argv{ONDRAX_CHECK_BIN, holder.path()};
            want_argv.insert(want_argv.end(), opts.begin(), opts.end());
            got_argv.insert(got_argv.end(), opts.begin(), opts.end());
            run_result want = run(want_argv);
            run_result got = run(got_argv);
            EXPECT_EQ(got.status, want.status) << got.err;
            EXPECT_EQ(got.out, want.out);
            EXPECT_EQ(got.err, want.err);
        }
    }
}

// ---- interrupted on a terminal ----

// While the entry's first chunk is read (held by strace for seconds), the
// line is on the terminal: Ctrl-C, or SIGTERM to the process group, erases
// it and the checker dies of that signal.
TEST(CheckerOutput, InterruptWithProgressShownErasesTheLine)
{
    if (!have("strace"))
        GTEST_SKIP() << "strace is not installed";
    temp_dir d;
    std::string archive = d / "big.ondrax";
    make_archive(archive, "header\nentry big bch=41 random=6000000\nend\n");
    const std::string erase = "\r\033[K";
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        // Reads on the archive (all positioned): the magic, the walk's first
        // buffer, then the entry's first chunk, after the first line was drawn.
        pty_child c = start_on_pty({"env", UNTRACED_LEAKS, "strace", "-o",
                                    "/dev/null", "-P", archive, "-e", "trace=pread64", "-e",
                                    "inject=pread64:delay_enter=3000000:when=3", ONDRAX_CHECK_BIN,
                                    archive, "--progress"},
                                   false, d / "out", true);
        bool drawn = read_pty(&c, " MiB/s, ");
        if (drawn) {
            if (sig == SIGINT)
                ASSERT_EQ(write(c.master, "\x03", 1), 1); // Ctrl-C
            else
                kill(-c.pid, SIGTERM); // strace blocks it; the checker gets it
        }
        int st = finish(&c);
        if (!drawn && c.got.find("ptrace") != std::string::npos)
            GTEST_SKIP() << "strace cannot trace here: " << c.got;
        ASSERT_TRUE(drawn) << c.got;
        // strace ends by the signal that ended the checker.
        ASSERT_TRUE(WIFSIGNALED(st)) << c.got;
        EXPECT_EQ(WTERMSIG(st), sig);
        // The line was drawn, then erased last: nothing else followed.
        size_t line = c.got.rfind("\r");
        ASSERT_NE(line, std::string::npos);
        EXPECT_EQ(c.got.substr(line), erase) << c.got;
        std::string drawn_lines = c.got.substr(0, line);
        EXPECT_EQ(drawn_lines.rfind("\r0 B of 5.7 MiB (0%), ", 0), 0u) << c.got;
        EXPECT_EQ(drawn_lines.substr(drawn_lines.size() - 3), "\033[K") << c.got;
        EXPECT_EQ(read_file(d / "out"), "");
    }
}

} // namespace
