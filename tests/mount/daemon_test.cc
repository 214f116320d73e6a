// Daemon discovery over a fake process tree: which command lines count as a
// daemon, which arguments are the archive and the mount point, how relative
// arguments are resolved, which daemon a search accepts, and that each
// process is read through one handle on its directory.
#include "mount/daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "archive/archive.h"
#include "fake_proc.h"
#include "mount/mount_table.h"
#include "mount/resolve.h"

namespace {

// read_daemon_at on process pid of the tree at root:
// "archive|mount|cwd|uid", or "-1" (then nothing was written).
std::string read_one(const std::string &root, const std::string &pid)
{
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
    daemon_entry d;
    d.uid = -7;
    int r = read_daemon_at(fd, pid.c_str(), &d);
    close(fd);
    if (r != 0) {
        EXPECT_EQ(d.archive_arg, nullptr);
        EXPECT_EQ(d.uid, -7);
        return "-1";
    }
    return std::string(d.archive_arg.get()) + "|" + d.mount_arg.get() + "|" + d.cwd.get() + "|" +
           std::to_string(d.uid);
}

struct cmdline_case {
    const char *label;
    std::vector<std::string> args;
    const char *archive; // nullptr: not a daemon
    const char *mount;
};

class CmdlineTable : public ::testing::TestWithParam<cmdline_case> {};

TEST_P(CmdlineTable, ReadsPositionalsOrRefuses)
{
    const cmdline_case &c = GetParam();
    fake_proc proc;
    proc.add("42", c.args, "/work/dir", 1000);
    EXPECT_EQ(read_one(proc.root(), "42"),
              c.archive ? std::string(c.archive) + "|" + c.mount + "|/work/dir|1000" : "-1");
}

// Arguments of PATH_MAX bytes or more name no file, so their process is
// passed over.
const std::string below_limit(PATH_MAX - 1, 'a'), at_limit(PATH_MAX, 'a');

const cmdline_case cmdline_cases[] = {
    {"full_path", {"/usr/local/bin/ondrax_mount", "a.ondrax", "/mnt/a"}, "a.ondrax", "/mnt/a"},
    {"dot_slash", {"./ondrax_mount", "a.ondrax", "/mnt/a"}, "a.ondrax", "/mnt/a"},
    {"bare_name", {"ondrax_mount", "a.ondrax", "mnt"}, "a.ondrax", "mnt"},
    {"suffix_digit", {"/bin/ondrax_mount2", "a.ondrax", "/mnt/a"}, nullptr, nullptr},
    {"suffix_ext", {"ondrax_mount.sh", "a.ondrax", "/mnt/a"}, nullptr, nullptr},
    {"dir_named_like_daemon", {"/ondrax_mount/x", "a.ondrax", "/mnt/a"}, nullptr, nullptr},
    {"program_alone", {"ondrax_mount"}, nullptr, nullptr},
    {"one_positional", {"ondrax_mount", "-f", "a.ondrax"}, nullptr, nullptr},
    {"options_skipped",
     {"ondrax_mount", "-o", "allow_other", "-f", "poly=1f", "data.ondrax", "/mnt/d"},
     "data.ondrax",
     "/mnt/d"},
    {"e_and_cache_take_values",
     {"ondrax_mount", "-e", "x", "-cache", "64", "a.ondrax", "m", "extra"},
     "a.ondrax",
     "m"},
    {"attached_value_is_flag", {"ondrax_mount", "-oro", "a.ondrax", "m"}, "a.ondrax", "m"},
    {"value_option_last", {"ondrax_mount", "a.ondrax", "-o"}, nullptr, nullptr},
    {"value_eats_next", {"ondrax_mount", "-o", "a.ondrax", "m"}, nullptr, nullptr},
    {"empty_arg_ends_list", {"ondrax_mount", "a.ondrax", "", "/mnt/a"}, nullptr, nullptr},
    {"args_below_path_max", {"ondrax_mount", below_limit, below_limit}, below_limit.c_str(),
     below_limit.c_str()},
    {"archive_arg_at_path_max", {"ondrax_mount", at_limit, "m"}, nullptr, nullptr},
    {"mount_arg_at_path_max", {"ondrax_mount", "a.ondrax", at_limit + "/mnt"}, nullptr, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Daemon, CmdlineTable, ::testing::ValuesIn(cmdline_cases),
                         [](const auto &info) { return std::string(info.param.label); });

TEST(Daemon, CmdlineCutAtLimit)
{
    fake_proc proc;
    // "ondrax_mount", a padding flag "-xxx...", "a.ondrax", "/mnt/abcdef":
    // the padding decides how many bytes of the mount argument lie within
    // the first 65535 bytes.
    auto with_mount_bytes_seen = [](size_t seen) {
        const std::string head = std::string("ondrax_mount") + '\0';
        const std::string arch = std::string("a.ondrax") + '\0';
        size_t flag_len = 65535 - head.size() - arch.size() - seen - 1;
        return head + "-" + std::string(flag_len - 1, 'x') + '\0' + arch + "/mnt/abcdef" + '\0';
    };
    proc.add_raw("1", with_mount_bytes_seen(7));
    proc.add_raw("2", with_mount_bytes_seen(1));
    proc.add_raw("3", with_mount_bytes_seen(0));
    EXPECT_EQ(read_one(proc.root(), "1"), "a.ondrax|/mnt/ab|/|0");
    EXPECT_EQ(read_one(proc.root(), "2"), "a.ondrax|/|/|0");
    EXPECT_EQ(read_one(proc.root(), "3"), "-1");
}

TEST(Daemon, UnreadableFilesRefuseTheProcess)
{
    fake_proc proc;
    const std::vector<std::string> args = {"ondrax_mount", "a.ondrax", "/mnt/a"};
    proc.add_raw("7", "");                  // empty command line (a kernel thread)
    proc.add("9", args, nullptr);            // no working-directory link: the process ended
    proc.add("10", args, "/", -1);           // no status
    proc.add("11", args, "/", -1);
    write_file(proc.root() + "/11/status", "Name:\tx\nUid:\tnone\n");
    proc.add("12", args, "/", 5);
    EXPECT_EQ(read_one(proc.root(), "7"), "-1");
    EXPECT_EQ(read_one(proc.root(), "8"), "-1"); // no such process
    EXPECT_EQ(read_one(proc.root(), "9"), "-1");
    EXPECT_EQ(read_one(proc.root(), "10"), "-1");
    EXPECT_EQ(read_one(proc.root(), "11"), "-1");
    EXPECT_EQ(read_one(proc.root(), "12"), "a.ondrax|/mnt/a|/|5");
}

TEST(Daemon, RealUidIsTheFirstUidField)
{
    fake_proc proc;
    proc.add("3", {"ondrax_mount", "a", "b"}, "/", -1);
    write_file(proc.root() + "/3/status", "Name:\tx\nUid:\t1000\t0\t0\t0\n");
    EXPECT_EQ(read_one(proc.root(), "3"), "a|b|/|1000");
}

// A small world: a data directory with an archive and two mount
// directories, listed in a mount table as mounts without an owner.
struct world {
    temp_dir tmp;
    std::string data = tmp / "data", mnt = tmp / "data/mnt", other = tmp / "other";
    std::string table = tmp / "mounts";
    fake_proc proc;
    world()
    {
        mkdir(data.c_str(), 0755);
        mkdir(mnt.c_str(), 0755);
        mkdir(other.c_str(), 0755);
        write_file(data + "/d.ondrax", ARCHIVE_MAGIC);
        write_file(table, "x " + mnt + " fuse.ondrax_mount rw 0 0\nx " + other +
                              " fuse.ondrax_mount rw 0 0\n");
    }
    std::string archive_of(const std::string &mount_point, long owner = MOUNT_OWNER_ANY)
    {
        char *out = nullptr;
        if (find_archive_of_mount_at(proc.root().c_str(), mount_point.c_str(), owner, &out) != 0)
            return "(none)";
        cstr o(out);
        return out;
    }
    std::string mount_of(const std::string &archive, int expect = 1)
    {
        char *out = nullptr;
        int r = find_mount_of_archive_at(table.c_str(), proc.root().c_str(), archive.c_str(), &out);
        EXPECT_EQ(r, expect);
        if (r != 1)
            return "(none)";
        cstr o(out);
        return out;
    }
};

TEST(Daemon, RelativeArgumentsThroughDaemonCwd)
{
    world w;
    w.proc.add("100", {"ondrax_mount", "-f", "d.ondrax", "mnt"}, w.data.c_str());
    EXPECT_EQ(w.archive_of(w.mnt), w.data + "/d.ondrax");
    EXPECT_EQ(w.archive_of(w.mnt + "/"), w.data + "/d.ondrax") << "target is canonicalised";
    EXPECT_EQ(w.mount_of(w.data + "/d.ondrax"), w.mnt);
    EXPECT_EQ(w.archive_of(w.other), "(none)");
    EXPECT_EQ(w.mount_of(w.other + "/d.ondrax", 0), "(none)");
}

TEST(Daemon, RelativeArgumentsThroughOwnCwd)
{
    world w;
    // The daemon has moved away (cwd "/"), so its relative mount argument
    // names the mount only against the checker's working directory, and its
    // archive argument is then resolved there too.
    w.proc.add("100", {"ondrax_mount", "d.ondrax", "mnt"}, "/");
    scoped_cwd cd(w.data);
    EXPECT_EQ(w.archive_of(w.mnt), w.data + "/d.ondrax");
    EXPECT_EQ(w.mount_of(w.data + "/d.ondrax"), w.mnt);
}

TEST(Daemon, FirstListedWins)
{
    world w;
    w.proc.add("200", {"ondrax_mount", w.data + "/one.ondrax", w.mnt});
    w.proc.add("300", {"ondrax_mount", w.data + "/two.ondrax", w.mnt});
    w.proc.add("400", {"ondrax_mount", w.data + "/one.ondrax", w.other});
    std::vector<std::string> order = w.proc.listing();
    auto first = [&](const char *x, const char *y) {
        for (const auto &p : order)
            if (p == x || p == y)
                return p;
        return std::string();
    };
    EXPECT_EQ(w.archive_of(w.mnt), w.data + (first("200", "300") == "200" ? "/one.ondrax" : "/two.ondrax"));
    EXPECT_EQ(w.mount_of(w.data + "/one.ondrax"), first("200", "400") == "200" ? w.mnt : w.other);
}

TEST(Daemon, NonNumericEntriesAndOtherProgramsIgnored)
{
    world w;
    w.proc.add("self", {"ondrax_mount", "x.ondrax", w.mnt});
    w.proc.add("12a", {"ondrax_mount", "x.ondrax", w.mnt});
    w.proc.add("9", {"ondrax_check", "x.ondrax", w.mnt});
    EXPECT_EQ(w.archive_of(w.mnt), "(none)");
    EXPECT_EQ(w.mount_of(w.data + "/x.ondrax", 0), "(none)");
}

TEST(Daemon, MissingProcList)
{
    world w;
    char *out = nullptr;
    EXPECT_EQ(find_archive_of_mount_at("/nonexistent/proc", "/mnt/a", MOUNT_OWNER_ANY, &out), -1);
    EXPECT_EQ(find_mount_of_archive_at(w.table.c_str(), "/nonexistent/proc", "/a.ondrax", &out), -1);
    EXPECT_EQ(find_mount_of_archive_at("/nonexistent/mounts", "/nonexistent/proc", "/a.ondrax", &out),
              -1);
    EXPECT_EQ(out, nullptr);
}

TEST(Daemon, OnlyTheMountOwnersDaemonIsAccepted)
{
    world w;
    // An impostor run by uid 1001 names the mount with another archive; the
    // mount belongs to uid 1000, whose daemon serves the real one.
    w.proc.add("500", {"ondrax_mount", w.data + "/evil.ondrax", w.mnt}, "/", 1001);
    w.proc.add("600", {"ondrax_mount", w.data + "/real.ondrax", w.mnt}, "/", 1000);
    EXPECT_EQ(w.archive_of(w.mnt, 1000), w.data + "/real.ondrax");
    EXPECT_EQ(w.archive_of(w.mnt, 1001), w.data + "/evil.ondrax");
    EXPECT_EQ(w.archive_of(w.mnt, 0), "(none)");
    EXPECT_EQ(w.archive_of(w.mnt, MOUNT_OWNER_NONE), "(none)");
}

// A process whose archive or mount argument is 64 KiB of nested components
// (real directories as deep as a path can go, then missing ones) is passed
// over before anything is resolved: each search asks realpath only for its
// own target.  Resolving those arguments prefix by prefix took 3,934
// realpath calls and 2.7 s per search.
TEST(Daemon, ProcessWithOverlongArgumentIsPassedOver)
{
    world w;
    deep_dirs deep(w.tmp.path(), std::string(29, 'd'), 150);
    std::string nested = deep.path();
    while (nested.size() < 64000)
        nested += "/" + std::string(29, 'd');
    w.proc.add("100", {"ondrax_mount", nested, w.mnt});
    w.proc.add("200", {"ondrax_mount", w.data + "/d.ondrax", nested});
    long before = realpath_calls();
    EXPECT_EQ(w.archive_of(w.mnt), "(none)");
    EXPECT_EQ(w.mount_of(w.data + "/d.ondrax", 0), "(none)");
    EXPECT_EQ(realpath_calls() - before, 2);

    w.proc.add("300", {"ondrax_mount", w.data + "/d.ondrax", w.mnt});
    EXPECT_EQ(w.archive_of(w.mnt), w.data + "/d.ondrax");
    EXPECT_EQ(w.mount_of(w.data + "/d.ondrax"), w.mnt);
}

// The note that an archive is mounted: the mount point a daemon names must
// be listed as one of our mounts, of the daemon's own user where the line
// names a user; any other claim is passed over without a word, and a later
// daemon that passes is still found.
TEST(Daemon, MountOfArchiveOnlyOnAListedMountOfTheDaemonsUser)
{
    world w;
    const std::string archive = w.data + "/d.ondrax";
    const std::string mine = w.tmp / "mine", anyone = w.tmp / "anyone", sshfs = w.tmp / "sshfs",
                      bad = w.tmp / "bad", unlisted = w.tmp / "unlisted";
    for (const auto &d : {mine, anyone, sshfs, bad, unlisted})
        mkdir(d.c_str(), 0755);
    write_file(w.table, "x " + mine + " fuse.ondrax_mount rw,user_id=1000,group_id=1000 0 0\n" +
                            "x " + anyone + " fuse.ondrax_mount rw,relatime 0 0\n" + "x " + sshfs +
                            " fuse.sshfs rw,user_id=1001 0 0\n" + "x " + bad +
                            " fuse.ondrax_mount rw,user_id=x 0 0\n");
    struct {
        std::string mount_point;
        long uid;
        bool mounted;
    } cases[] = {
        {mine, 1000, true},
        {mine, 1001, false},        // another user's process names that user's mount
        {anyone, 1001, true},       // no user_id: any daemon
        {sshfs, 1001, false},       // a mount of another type
        {bad, 1000, false},         // an owner that cannot be read
        {unlisted, 1000, false},    // not mounted at all
        {mine + "/sub", 1000, false},
        {mine + "\x1b[2J\r\n", 1000, false},
    };
    for (const auto &c : cases) {
        fake_proc proc;
        proc.add("100", {"ondrax_mount", archive, c.mount_point}, "/", c.uid);
        char *out = nullptr;
        int r = find_mount_of_archive_at(w.table.c_str(), proc.root().c_str(), archive.c_str(), &out);
        cstr o(out);
        EXPECT_EQ(r, c.mounted ? 1 : 0) << c.mount_point << " by " << c.uid;
        if (c.mounted)
            EXPECT_STREQ(out, c.mount_point.c_str());
        else
            EXPECT_EQ(out, nullptr);
    }

    // Refused claims do not hide the daemon that serves the archive.
    fake_proc proc;
    proc.add("100", {"ondrax_mount", archive, unlisted}, "/", 1000);
    proc.add("200", {"ondrax_mount", archive, mine}, "/", 1001);
    proc.add("300", {"ondrax_mount", archive, mine}, "/", 1000);
    char *out = nullptr;
    ASSERT_EQ(find_mount_of_archive_at(w.table.c_str(), proc.root().c_str(), archive.c_str(), &out), 1);
    EXPECT_STREQ(out, mine.c_str());
    std::free(out);
    // Without a readable table nothing counts as mounted.
    EXPECT_EQ(find_mount_of_archive_at((w.tmp / "none").c_str(), proc.root().c_str(), archive.c_str(),
                                       &out),
              0);
}

// One process ends while its command line is read, and a process of root
// gets its id.  Reading the rest by id would give root's uid to the
// impostor's command line; reading through the handle on the first
// directory fails (it is gone) or still shows the first process.
TEST(Daemon, ProcessReplacedBetweenReadsIsRefused)
{
    for (bool keep_old : {false, true}) {
        world w;
        const std::string dir = w.proc.root() + "/100";
        mkdir(dir.c_str(), 0755);
        ASSERT_EQ(mkfifo((dir + "/cmdline").c_str(), 0644), 0);
        ASSERT_EQ(symlink("/", (dir + "/cwd").c_str()), 0);
        write_file(dir + "/status", "Name:\tx\nUid:\t1001\t1001\t1001\t1001\n");

        std::thread swap([&] {
            // Waits (at most 10 s) until the search opens the command line.
            int fd = -1;
            for (int i = 0; i < 10000 && fd < 0; ++i) {
                fd = open((dir + "/cmdline").c_str(), O_WRONLY | O_NONBLOCK);
                if (fd < 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (keep_old) {
                rename(dir.c_str(), (dir + ".old").c_str());
            } else {
                unlink((dir + "/cmdline").c_str());
                unlink((dir + "/cwd").c_str());
                unlink((dir + "/status").c_str());
                rmdir(dir.c_str());
            }
            w.proc.add("100", {"/bin/sleep", "60"}, "/", 0);
            const std::string claim = std::string("ondrax_mount") + '\0' + w.data + "/evil.ondrax" +
                                      '\0' + w.mnt + '\0';
            if (fd >= 0) {
                if (write(fd, claim.data(), claim.size()) != static_cast<ssize_t>(claim.size()))
                    std::abort();
                close(fd);
            }
        });
        std::string found = w.archive_of(w.mnt, 0);
        swap.join();
        EXPECT_EQ(found, "(none)") << (keep_old ? "id reused" : "process gone");
    }
}

// A real process of root read by another user: the command line and status
// are readable, the working-directory link is not, which leaves the working
// directory empty instead of refusing the process.
TEST(Daemon, HiddenWorkingDirectoryOfARealProcess)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to read a root process as another user";
    temp_dir tmp;
    const std::string script = tmp / "a.ondrax";
    write_file(script, "read line\n");
    int feed[2];
    ASSERT_EQ(pipe(feed), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(feed[0], 0);
        close(feed[1]);
        execl("/bin/sh", "ondrax_mount", script.c_str(), "/mnt/x", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(feed[0]);
    const std::string id = std::to_string(pid);
    // Until the shell has replaced the forked copy of this test.
    std::string seen = "-1";
    for (int i = 0; i < 5000 && seen == "-1"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        seen = read_one("/proc", id);
    }
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(seen, script + "|/mnt/x|" + cwd + "|0");

    pid_t reader = fork();
    if (reader == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(3);
        _exit(read_one("/proc", id) == script + "|/mnt/x||0" ? 0 : 1);
    }
    int st = 0;
    waitpid(reader, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
    close(feed[1]);
    waitpid(pid, &st, 0);
}

} // namespace
