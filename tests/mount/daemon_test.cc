// Daemon discovery over a fake process tree: which command lines count as a
// daemon, which arguments are the archive and the mount point, how relative
// arguments are resolved, and which daemon a search accepts.
#include "mount/daemon.h"

#include <gtest/gtest.h>

#include "archive/archive.h"
#include "fake_proc.h"

namespace {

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
    proc.add("42", c.args, "/work/dir");
    char *a = reinterpret_cast<char *>(1), *m = a, *w = a;
    int r = read_daemon_cmdline_at(proc.root().c_str(), "42", &a, &m, &w);
    if (!c.archive) {
        EXPECT_EQ(r, -1);
        EXPECT_EQ(a, reinterpret_cast<char *>(1)) << "out-parameter written on failure";
        return;
    }
    ASSERT_EQ(r, 0);
    cstr ao(a), mo(m), wo(w);
    EXPECT_STREQ(a, c.archive);
    EXPECT_STREQ(m, c.mount);
    EXPECT_STREQ(w, "/work/dir");
}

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

    char *a, *m, *w;
    ASSERT_EQ(read_daemon_cmdline_at(proc.root().c_str(), "1", &a, &m, &w), 0);
    EXPECT_STREQ(m, "/mnt/ab");
    std::free(a), std::free(m), std::free(w);
    ASSERT_EQ(read_daemon_cmdline_at(proc.root().c_str(), "2", &a, &m, &w), 0);
    EXPECT_STREQ(m, "/");
    EXPECT_STREQ(w, "") << "no cwd link gives an empty working directory";
    std::free(a), std::free(m), std::free(w);
    EXPECT_EQ(read_daemon_cmdline_at(proc.root().c_str(), "3", &a, &m, &w), -1);
}

TEST(Daemon, EmptyOrMissingCmdlineIsNoDaemon)
{
    fake_proc proc;
    proc.add_raw("7", "");
    char *a, *m, *w;
    EXPECT_EQ(read_daemon_cmdline_at(proc.root().c_str(), "7", &a, &m, &w), -1);
    EXPECT_EQ(read_daemon_cmdline_at(proc.root().c_str(), "8", &a, &m, &w), -1);
}

// A small world: a data directory with an archive and a mount directory.
struct world {
    temp_dir tmp;
    std::string data = tmp / "data", mnt = tmp / "data/mnt", other = tmp / "other";
    fake_proc proc;
    world()
    {
        mkdir(data.c_str(), 0755);
        mkdir(mnt.c_str(), 0755);
        mkdir(other.c_str(), 0755);
        write_file(data + "/d.ondrax", ARCHIVE_MAGIC);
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
        int r = find_mount_of_archive_at(proc.root().c_str(), archive.c_str(), &out);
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
    // No cwd link at all: both comparisons use the checker's directory.
    fake_proc bare;
    bare.add("5", {"ondrax_mount", "d.ondrax", "mnt"});
    char *out;
    ASSERT_EQ(find_archive_of_mount_at(bare.root().c_str(), w.mnt.c_str(), MOUNT_OWNER_ANY, &out), 0);
    EXPECT_STREQ(out, (w.data + "/d.ondrax").c_str());
    std::free(out);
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
    char *out = nullptr;
    EXPECT_EQ(find_archive_of_mount_at("/nonexistent/proc", "/mnt/a", MOUNT_OWNER_ANY, &out), -1);
    EXPECT_EQ(find_mount_of_archive_at("/nonexistent/proc", "/a.ondrax", &out), -1);
    EXPECT_EQ(out, nullptr);
}

TEST(Daemon, OnlyTheMountOwnersDaemonIsAccepted)
{
    world w;
    // An impostor run by uid 1001 names the mount with another archive; the
    // mount belongs to uid 1000, whose daemon serves the real one.
    w.proc.add("500", {"ondrax_mount", w.data + "/evil.ondrax", w.mnt}, nullptr, 1001);
    w.proc.add("600", {"ondrax_mount", w.data + "/real.ondrax", w.mnt}, nullptr, 1000);
    w.proc.add("700", {"ondrax_mount", w.data + "/nostatus.ondrax", w.mnt}, nullptr, -1);
    EXPECT_EQ(w.archive_of(w.mnt, 1000), w.data + "/real.ondrax");
    EXPECT_EQ(w.archive_of(w.mnt, 1001), w.data + "/evil.ondrax");
    EXPECT_EQ(w.archive_of(w.mnt, 0), "(none)");
    EXPECT_EQ(w.archive_of(w.mnt, MOUNT_OWNER_NONE), "(none)");
    // The note search is not restricted.
    EXPECT_EQ(w.mount_of(w.data + "/evil.ondrax"), w.mnt);

    long uid = -5;
    EXPECT_EQ(read_process_uid_at(w.proc.root().c_str(), "500", &uid), 0);
    EXPECT_EQ(uid, 1001);
    EXPECT_EQ(read_process_uid_at(w.proc.root().c_str(), "700", &uid), -1);
    EXPECT_EQ(uid, 1001);
}

TEST(Daemon, RealUidIsTheFirstUidField)
{
    fake_proc proc;
    proc.add("3", {"x"}, nullptr, -1);
    write_file(proc.root() + "/3/status", "Name:\tx\nUid:\t1000\t0\t0\t0\n");
    long uid = -1;
    ASSERT_EQ(read_process_uid_at(proc.root().c_str(), "3", &uid), 0);
    EXPECT_EQ(uid, 1000);
}

} // namespace
