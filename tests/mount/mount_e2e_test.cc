// Real-mount tests: archives made by ondrax_fixture are mounted with the test
// daemon ondrax_mount (libfuse3), and the real ondrax_check binary is run on
// paths in and around the mounts; stdout, stderr and the exit status are
// compared exactly.  Every mount is unmounted and every daemon stopped when a
// test ends, also on failure; a daemon also gets SIGTERM if the test process
// dies.  Where FUSE cannot be used, the tests are skipped with the reason.
#include <gtest/gtest.h>

#include <sstream>

#include "fake_proc.h"
#include "support/archive_maker.h"
#include "support/fuse_daemon.h"
#include "support/process.h"

namespace {

// One mount daemon: mounted on construction (or merely running with
// --idle), unmounted and stopped on destruction.
class daemon_proc : public fuse_daemon {
public:
    // The counter goes up with each daemon, so two daemons of one test write to separate logs,
    // such as daemon.1.log and daemon.2.log. The lambda holds its own copies of idle and
    // mount_point and does not depend on the caller's arguments.
    daemon_proc(const temp_dir &tmp, std::vector<std::string> args, const std::string &cwd,
                const std::string &mount_point, bool idle = false)
        : fuse_daemon(with_daemon(std::move(args)), cwd, mount_point,
                      tmp / ("daemon." + std::to_string(++count_) + ".log"),
                      [idle, mount_point](pid_t pid) {
                          // An idle daemon mounts nothing, so the mount point cannot show that it
                          // is ready: the directory may stay unmounted, or may already carry
                          // another daemon's mount. Its command line is looked at instead.
                          return idle ? started_as_daemon(pid) : !mount_type(mount_point).empty();
                      })
    {
    }

private:
    static std::vector<std::string> with_daemon(std::vector<std::string> args)
    {
        args.insert(args.begin(), ONDRAX_MOUNT_BIN);
        return args;
    }

    // The process has exec'd the daemon (its command line names it).
    static bool started_as_daemon(pid_t pid)
    {
        // Before exec the child still shows the test program's command line, so a live pid alone
        // proves nothing. The daemon's path is the first argument, so a prefix match at position 0
        // is enough.
        std::string cmd = read_file("/proc/" + std::to_string(pid) + "/cmdline");
        return cmd.rfind(ONDRAX_MOUNT_BIN, 0) == 0;
    }

    // Runs on across all tests of the program, so log numbers do not start again at 1 in each
    // test.
    static inline int count_ = 0;
};

const std::string CLOSING = "BER = corrected bit errors / total stored bits (8 x stored size), as seen "
                            "by the BCH decoder on the stored codeword. No-ECC entries cannot be "
                            "measured.\n";

// Builds header and data rows with the same widths, so the columns line up. A path longer than 40
// characters is not cut but pushes the later columns right. The last column is unpadded and leaves
// no trailing spaces.
std::string row_line(const char *a, const char *b, const char *c, const char *d, const std::string &e,
                     const char *f, const char *g)
{
    // The padded columns and their separators take 88 characters, which leaves ample room for
    // short names; snprintf would cut a longer row at 511 characters, newline included.
    char buf[512];
    std::snprintf(buf, sizeof buf, "%-40s %5s %3s %10s %12s %12s %s\n", a, b, c, d, e.c_str(), f, g);
    return buf;
}

struct entry {
    const char *name;
    unsigned size; // bytes of zeros, stored without BCH
};

// The text report of entries without BCH.
std::string text_report(const std::vector<entry> &rows)
{
    std::string s = row_line("path", "poly", "t", "corrected", "total_bits", "ber", "status");
    // Stored bits are 8 times the size, so the 2000 bytes of logo.png show as 16000. The 8ull
    // makes the product 64 bits wide, so a large size cannot wrap.
    for (const auto &r : rows)
        s += row_line(r.name, "-", "-", "-", std::to_string(8ull * r.size), "-", "no-ecc");
    // The entry count appears twice because each row is a no-ECC entry. The wording has no
    // singular: one row gives "1 entries checked (0 BCH, 1 no-ECC)". Total stored bits stay 0
    // although the rows list theirs, as there is no BCH entry to count.
    s += std::to_string(rows.size()) + " entries checked (0 BCH, " + std::to_string(rows.size()) +
         " no-ECC)\nwith errors: 0, uncorrectable: 0\ntotal corrected: 0 bits over 0 total stored "
         "bits\noverall BER: n/a (no decodable BCH entries)\n";
    return s + CLOSING;
}

// The archive path and entry names go in without JSON escaping, so they must not contain quotes,
// backslashes or control characters.
std::string json_report(const std::string &archive, const std::vector<entry> &rows)
{
    std::string s = "{\n  \"archive\": \"" + archive + "\",\n  \"entries\": [";
    // The comma is written before each row except the first, so none trails after the last.
    for (size_t i = 0; i < rows.size(); ++i)
        s += std::string(i ? "," : "") + "\n    {\"path\": \"" + rows[i].name +
             "\", \"poly\": null, \"t\": 0, \"stored_bits\": " + std::to_string(8ull * rows[i].size) +
             ", \"corrected\": null, \"ber\": null, \"status\": \"no-ecc\"}";
    std::string n = std::to_string(rows.size());
    // An empty list closes on the same line as "entries": []; otherwise the bracket moves to its
    // own line, indented by two spaces.
    s += std::string(rows.empty() ? "" : "\n  ") + "],\n  \"totals\": {\n    \"entries\": " + n +
         ", \"bch_entries\": 0, \"no_ecc\": " + n +
         ", \"with_errors\": 0, \"uncorrectable\": 0,\n    \"total_corrected\": 0, \"total_bits\": 0, "
         "\"overall_ber\": null, \"worst_entry\": null, \"worst_ber\": null\n  },\n  \"status\": "
         "\"ok\"\n}\n";
    return s;
}

// Expected ahead of the text report when the checked path lies in a mount. The JSON expectations
// leave it out, so that stdout holds nothing but the JSON document.
std::string showing_note(const std::string &archive, const std::string &mnt)
{
    return "note: showing the on-disk (committed) state of " + archive + " (mounted on " + mnt +
           "); unflushed changes in the mount are not included.\n";
}

// Expected on stderr with exit status 2 and an empty stdout, whatever the reason a path could not
// be traced to an archive.
std::string not_inside(const std::string &path)
{
    return "ondrax_check: " + path + ": not an .ondrax archive and not inside an ondrax_mount mount\n";
}

// The names are chosen to nest: docs holds A and C, docs/sub only C, and LOGO lies at the top.
// Reports are compared as whole strings, so lists passed to the report builders must keep the
// order of ALL.
const entry A{"docs/a.txt", 100}, C{"docs/sub/c.txt", 50}, LOGO{"logo.png", 2000}, D{"other/d.txt", 10};
const std::vector<entry> ALL = {A, C, LOGO, D};

// A temp directory with the archive data.ondrax (ALL) and a mount point mnt.
struct mount_case : ::testing::Test {
    // tmp must stay the first member, because archive and mnt are initialised from it. Daemons are
    // locals of the test body, so they are destroyed, and their mounts released, before this
    // directory is.
    temp_dir tmp;
    std::string archive = tmp / "data.ondrax", mnt = tmp / "mnt";

    void SetUp() override
    {
        mkdir(mnt.c_str(), 0755);
        make_archive(archive, ALL);
    }
    // Turns each entry into a description line, such as "entry docs/a.txt zeros=100", between
    // "header" and "end". This member hides the global function of the same name, hence the :: in
    // the call below.
    void make_archive(const std::string &path, const std::vector<entry> &entries)
    {
        std::string desc = "header\n";
        for (const auto &e : entries)
            desc += std::string("entry ") + e.name + " zeros=" + std::to_string(e.size) + "\n";
        ::make_archive(path, desc + "end\n");
    }
    // The default directory "/" keeps the checker away from tmp, so a daemon's relative arguments
    // cannot resolve by accident through the checker's own directory.
    run_result check(const std::vector<std::string> &args, const std::string &cwd = "/")
    {
        run_options opt;
        opt.cwd = cwd;
        return run_check(args, opt);
    }
};

// Evaluates r once, since each evaluation runs the checker again, and compares all three results
// even if one differs. Braced lists in the arguments must sit inside a call's parentheses, or the
// preprocessor would split them at their commas.
#define EXPECT_RUN(r, want_status, want_out, want_err)                                             \
    do {                                                                                           \
        run_result r_ = (r);                                                                       \
        EXPECT_EQ(r_.out, want_out);                                                               \
        EXPECT_EQ(r_.err, want_err);                                                               \
        EXPECT_EQ(r_.status, want_status);                                                         \
    } while (0)

TEST_F(mount_case, MountPoint)
{
    // Here -o takes a value, -f stands alone and poly=1f is a setting, so the search has to skip
    // all of them to reach the archive and mount point at the end.
    daemon_proc d(tmp, {"-o", "default_permissions", "-f", "poly=1f", archive, mnt}, tmp.path(), mnt);
    REQUIRE_MOUNT(d);
    EXPECT_EQ(mount_type(mnt), "fuse.ondrax_mount");
    const std::string want = showing_note(archive, mnt) + text_report(ALL);
    EXPECT_RUN(check({mnt}), 0, want, "");
    EXPECT_RUN(check({mnt + "/"}), 0, want, "");
    EXPECT_RUN(check({"--json", mnt}), 0, json_report(archive, ALL), "");
}

TEST_F(mount_case, DirectoryInside)
{
    daemon_proc d(tmp, {archive, mnt}, tmp.path(), mnt);
    REQUIRE_MOUNT(d);
    const std::string note = showing_note(archive, mnt);
    EXPECT_RUN(check({mnt + "/docs"}), 0, note + text_report({A, C}), "");
    EXPECT_RUN(check({mnt + "/docs/sub/"}), 0, note + text_report({C}), "");
    // The directory exists in the mount but no committed entry lies under it, so the result is an
    // empty selection with status 0, not an error.
    ASSERT_EQ(mkdir((mnt + "/fresh").c_str(), 0755), 0);
    EXPECT_RUN(check({mnt + "/fresh"}), 0, note + "no entries match the given selector(s)\n", "");
}

TEST_F(mount_case, FileInside)
{
    daemon_proc d(tmp, {archive, mnt}, tmp.path(), mnt);
    REQUIRE_MOUNT(d);
    EXPECT_RUN(check({mnt + "/logo.png"}), 0, showing_note(archive, mnt) + text_report({LOGO}), "");
    EXPECT_RUN(check({mnt + "/docs/sub/c.txt", "--json"}), 0, json_report(archive, {C}), "");
}

TEST_F(mount_case, FileCreatedInMountNotCommitted)
{
    daemon_proc d(tmp, {archive, mnt}, tmp.path(), mnt);
    REQUIRE_MOUNT(d);
    write_file(mnt + "/docs/new.txt", "fresh content");
    const std::string exists = "note: docs/new.txt exists in the mount on " + mnt +
                               " but is not in the on-disk archive yet \u2014 it was created in the "
                               "mount and is committed only on unmount or fsync, so there is nothing "
                               "committed to check.\n";
    EXPECT_RUN(check({mnt + "/docs/new.txt"}), 0, showing_note(archive, mnt) + exists, "");
    // With --json this note replaces the whole report, and the note about the on-disk state is
    // dropped.
    EXPECT_RUN(check({"--json", mnt + "/docs/new.txt"}), 0, exists, "");
}

TEST_F(mount_case, SelectorsWithDirectoryScope)
{
    daemon_proc d(tmp, {archive, mnt}, tmp.path(), mnt);
    REQUIRE_MOUNT(d);
    const std::string note = showing_note(archive, mnt);
    // Selectors are full entry names, not relative to the directory.
    EXPECT_RUN(check({mnt + "/docs", "docs/sub"}), 0, note + text_report({C}), "");
    EXPECT_RUN(check({mnt + "/docs", "sub"}), 0, note + "no entries match the given selector(s)\n", "");
    // Both selectors name real entries, but outside docs: selectors narrow the directory's scope
    // and never widen it. From the mount point itself, the next check, the same two select LOGO
    // and D.
    EXPECT_RUN(check({mnt + "/docs", "logo.png", "other"}), 0,
               note + "no entries match the given selector(s)\n", "");
    EXPECT_RUN(check({mnt, "logo.png", "other"}), 0, note + text_report({LOGO, D}), "");
}

TEST_F(mount_case, ArchiveNamedWhileMountedAndNot)
{
    const std::string mounted_note = "note: " + archive + " is mounted on " + mnt +
                                     "; figures below are the on-disk (committed) state \u2014 "
                                     "unflushed changes in the mount are not included.\n";
    {
        // The inner block ends the daemon's life, and so the mount, before the checks that follow
        // it. The daemon gets relative arguments, yet the note must show absolute paths.
        daemon_proc d(tmp, {"data.ondrax", "mnt"}, tmp.path(), mnt);
        REQUIRE_MOUNT(d);
        EXPECT_RUN(check({archive}), 0, mounted_note + text_report(ALL), "");
        EXPECT_RUN(check({"./data.ondrax"}, tmp.path()), 0, mounted_note + text_report(ALL), "");
        EXPECT_RUN(check({archive, "--json"}), 0, json_report(archive, ALL), "");
    }
    // Stops the test if the mount is still there, because the remaining checks only mean something
    // without it.
    ASSERT_EQ(mount_type(mnt), "");
    EXPECT_RUN(check({archive}), 0, text_report(ALL), "");
    // With the daemon gone, the mount point is an ordinary empty directory.
    EXPECT_RUN(check({mnt}), 2, "", not_inside(mnt));
}

TEST_F(mount_case, ArchiveClaimedByAnotherUsersProcessGetsNoNote)
{
    // Processes of uid 65534 that only look like daemons claim the archive:
    // on a directory that is no mount (its name full of terminal controls),
    // and on root's mount that serves another archive.
    const std::string other = tmp / "other.ondrax", nowhere = tmp / "no\x1b[2J\rwhere\n";
    make_archive(other, {{"o.txt", 1}});
    mkdir(nowhere.c_str(), 0755);
    daemon_proc real(tmp, {other, mnt}, tmp.path(), mnt);
    REQUIRE_MOUNT(real);
    daemon_proc on_nothing(tmp, {"--idle", "--setuid=65534", archive, nowhere}, tmp.path(), nowhere, true);
    REQUIRE_MOUNT(on_nothing);
    // Started after the real daemon, so mnt is already a mount of the right type. Only the user
    // differs: the mount belongs to root and this process runs as uid 65534, so its claim must not
    // produce a note.
    daemon_proc on_roots(tmp, {"--idle", "--setuid=65534", archive, mnt}, tmp.path(), mnt, true);
    REQUIRE_MOUNT(on_roots);
    EXPECT_RUN(check({archive}), 0, text_report(ALL), "");
    real.stop();
    on_roots.stop();
    on_nothing.stop();
}

TEST_F(mount_case, PathUnderOtherFuseType)
{
    // The daemon, its arguments and its archive are as in the other tests; only the mount type
    // changes, which alone must make the checker refuse the path.
    daemon_proc d(tmp, {"--subtype=other", archive, mnt}, tmp.path(), mnt);
    REQUIRE_MOUNT(d);
    EXPECT_EQ(mount_type(mnt), "fuse.other");
    EXPECT_RUN(check({mnt + "/docs"}), 2, "", not_inside(mnt + "/docs"));
    EXPECT_RUN(check({mnt + "/logo.png"}), 2, "", not_inside(mnt + "/logo.png"));
}

TEST_F(mount_case, RelativeDaemonArgumentsThroughDaemonCwd)
{
    daemon_proc d(tmp, {"-f", "data.ondrax", "mnt"}, tmp.path(), mnt);
    REQUIRE_MOUNT(d);
    // The checker runs elsewhere; only the daemon's directory explains "mnt".
    EXPECT_RUN(check({mnt + "/docs/a.txt"}), 0, showing_note(archive, mnt) + text_report({A}), "");
}

TEST_F(mount_case, RelativeDaemonArgumentsThroughOwnCwd)
{
    // The relative mount argument now matches only through the checker's own directory, so the
    // same mount is found from tmp and not from "/".
    daemon_proc d(tmp, {"--chdir-root", "data.ondrax", "mnt"}, tmp.path(), mnt);
    REQUIRE_MOUNT(d);
    const std::string note = showing_note(archive, mnt);
    EXPECT_RUN(check({"mnt/other"}, tmp.path()), 0, note + text_report({D}), "");
    EXPECT_RUN(check({mnt}, tmp.path()), 0, note + text_report(ALL), "");
    // From any other directory the daemon's relative arguments name nothing.
    EXPECT_RUN(check({mnt}, "/"), 2, "", not_inside(mnt));
}

TEST_F(mount_case, NestedMounts)
{
    const std::string inner_archive = tmp / "inner.ondrax";
    const entry X{"x/y.bin", 7};
    make_archive(inner_archive, {X, {"z", 3}});
    // The outer mount has to come first, because the inner mount point is a directory created
    // inside it.
    daemon_proc outer(tmp, {archive, mnt}, tmp.path(), mnt);
    REQUIRE_MOUNT(outer);
    const std::string inner_mnt = mnt + "/other/inner";
    ASSERT_EQ(mkdir(inner_mnt.c_str(), 0755), 0);
    daemon_proc inner(tmp, {inner_archive, inner_mnt}, tmp.path(), inner_mnt);
    REQUIRE_MOUNT(inner);
    EXPECT_RUN(check({inner_mnt + "/x"}), 0, showing_note(inner_archive, inner_mnt) + text_report({X}),
               "");
    // The outer archive's report lists only D: neither the new directory nor the entries of the
    // archive mounted on it belong to this archive.
    EXPECT_RUN(check({mnt + "/other"}), 0, showing_note(archive, mnt) + text_report({D}), "");
    // The inner mount goes first, since a file system cannot be unmounted normally while another
    // is mounted inside it. If the test returns early, destruction in reverse order does the same.
    inner.stop();
    outer.stop();
}

TEST_F(mount_case, MountPointWithSpace)
{
    // The kernel's mount table writes a space as \040, so the path matches, and the note reads
    // correctly, only if that is decoded.
    const std::string spaced = tmp / "my mount";
    mkdir(spaced.c_str(), 0755);
    daemon_proc d(tmp, {archive, spaced}, tmp.path(), spaced);
    REQUIRE_MOUNT(d);
    EXPECT_RUN(check({spaced + "/docs/sub"}), 0, showing_note(archive, spaced) + text_report({C}), "");
}

TEST_F(mount_case, DaemonOfAnotherUserIsRefused)
{
    // Mounted by root (user_id=0), then served by a process of uid 65534.
    daemon_proc d(tmp, {"--setuid=65534", archive, mnt}, tmp.path(), mnt);
    REQUIRE_MOUNT(d);
    EXPECT_RUN(check({mnt + "/docs"}), 2, "", not_inside(mnt + "/docs"));
}

TEST_F(mount_case, ImpostorOfAnotherUserIsIgnored)
{
    const std::string evil = tmp / "evil.ondrax";
    make_archive(evil, {{"evil.txt", 1}});
    // Started first, so it is most likely listed before the real daemon.
    daemon_proc impostor(tmp, {"--idle", "--setuid=65534", evil, mnt}, tmp.path(), mnt, true);
    REQUIRE_MOUNT(impostor);
    daemon_proc d(tmp, {archive, mnt}, tmp.path(), mnt);
    REQUIRE_MOUNT(d);
    // Both processes name the same mount point, and only the uid tells them apart. A choice by
    // listing order alone could report evil.txt here.
    EXPECT_RUN(check({mnt}), 0, showing_note(archive, mnt) + text_report(ALL), "");
    d.stop();
    impostor.stop();
}

} // namespace
