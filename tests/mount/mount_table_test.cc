// Mount table lookup over crafted tables and a fake process tree: field
// decoding, which mounts take part, the longest containing mount, the path
// inside it, and the owner restriction taken from the mount's options.
#include "mount/mount_table.h"

#include <malloc.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "fake_proc.h"
#include "mount/resolve.h"

namespace {

TEST(MountTable, UnescapeField)
{
    struct {
        std::string in, out;
    } cases[] = {
        {"/mnt/with\\040space", "/mnt/with space"},
        {"tab\\011nl\\012bs\\134", "tab\tnl\nbs\\"},
        {"\\777", std::string(1, '\xff')},   // 511 modulo 256
        {"\\400", std::string(1, '\0')},     // 256 modulo 256
        {"end\\04", "end\\04"},              // fewer than three bytes left
        {"end\\", "end\\"},
        {"\\08x", "\\08x"},                  // 8 is no octal digit
        {"\\\\040", "\\ "},                   // first backslash copied, then decoded
        {"", ""},
    };
    for (const auto &c : cases) {
        cstr got(unescape_mount_field(c.in.data(), c.in.size()));
        EXPECT_EQ(std::string(got.get(), c.out.size()), c.out) << c.in;
        EXPECT_EQ(got.get()[c.out.size()], '\0') << c.in;
    }
    // The count bounds the field: an escape cut by it is copied unchanged.
    const char line[] = "a\\040b c";
    cstr cut(unescape_mount_field(line, 3));
    EXPECT_STREQ(cut.get(), "a\\0");
}

TEST(MountTable, OwnerFromOptions)
{
    struct {
        const char *opts;
        long owner;
    } cases[] = {
        {"rw,nosuid,nodev,relatime,user_id=1000,group_id=1000", 1000},
        {"user_id=0", 0},
        {"rw,relatime", MOUNT_OWNER_ANY},
        {"rw,xuser_id=5", MOUNT_OWNER_ANY},
        {"rw,user_id=", MOUNT_OWNER_NONE},
        {"rw,user_id=12ab", MOUNT_OWNER_NONE},
        {"", MOUNT_OWNER_ANY},
    };
    for (const auto &c : cases)
        EXPECT_EQ(mount_owner_of_options(c.opts, std::strlen(c.opts)), c.owner) << c.opts;
}

// A table file and a process tree with one daemon per served mount point.
struct table_world {
    temp_dir tmp;
    fake_proc proc;
    std::string table = tmp / "mounts";
    std::string m = tmp.path(); // prefix for the mount points

    void set_table(const std::string &text) { write_file(table, text); }
    void serve(const std::string &pid, const std::string &archive, const std::string &mnt, long uid = 0)
    {
        proc.add(pid, {"/usr/bin/ondrax_mount", "-f", archive, mnt}, "/", uid);
    }
    // "archive|mount_point|path_inside", or "-1".
    std::string resolve(const std::string &path)
    {
        char *a = nullptr, *mp = nullptr, *in = nullptr;
        if (resolve_in_mount_at(table.c_str(), proc.root().c_str(), path.c_str(), &a, &mp, &in) != 0) {
            EXPECT_EQ(a, nullptr);
            EXPECT_EQ(mp, nullptr);
            EXPECT_EQ(in, nullptr);
            return "-1";
        }
        cstr ao(a), mo(mp), io(in);
        return std::string(a) + "|" + mp + "|" + in;
    }
};

std::string line(const std::string &src, const std::string &mnt, const std::string &type,
                 const std::string &opts = "rw,nosuid,nodev,relatime,user_id=0,group_id=0")
{
    return src + " " + mnt + " " + type + " " + opts + " 0 0\n";
}

TEST(MountTable, ChoosesContainingMountAndPathInside)
{
    table_world w;
    const std::string a = w.m + "/mnt/a", abc = a + "/b/c";
    w.set_table("proc /proc proc rw 0 0\n" + line("ondrax_mount", a, "fuse.ondrax_mount") +
                line("ondrax_mount", abc, "fuse.ondrax_mount") +
                line("other", a + "/b", "fuse.sshfs"));
    w.serve("10", "/arch/a.ondrax", a);
    w.serve("11", "/arch/c.ondrax", abc);
    // Existing directories, so that ".." and "." in the path resolve.
    std::filesystem::create_directories(a + "/x");
    std::filesystem::create_directories(a + "/docs");

    struct {
        std::string path, want;
    } cases[] = {
        {a, "/arch/a.ondrax|" + a + "|"},
        {a + "/", "/arch/a.ondrax|" + a + "|"},
        {a + "/x/../docs/./f.txt", "/arch/a.ondrax|" + a + "|docs/f.txt"},
        {a + "/b", "/arch/a.ondrax|" + a + "|b"}, // the fuse.sshfs mount there is ignored
        {a + "/b/x", "/arch/a.ondrax|" + a + "|b/x"},
        {abc, "/arch/c.ondrax|" + abc + "|"},
        {abc + "/d/e", "/arch/c.ondrax|" + abc + "|d/e"},
        {a + "b/file", "-1"}, // /mnt/ab is not inside /mnt/a
        {w.m + "/mnt", "-1"},
        {"/", "-1"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(w.resolve(c.path), c.want) << c.path;
}

TEST(MountTable, NestedMountListedFirstStillLongestWins)
{
    table_world w;
    const std::string a = w.m + "/a", ab = w.m + "/a/b";
    w.set_table(line("x", ab, "fuse.ondrax_mount") + line("x", a, "fuse.ondrax_mount"));
    w.serve("10", "/arch/a.ondrax", a);
    w.serve("11", "/arch/b.ondrax", ab);
    EXPECT_EQ(w.resolve(ab + "/f"), "/arch/b.ondrax|" + ab + "|f");
    EXPECT_EQ(w.resolve(a + "/f"), "/arch/a.ondrax|" + a + "|f");
}

TEST(MountTable, EscapedMountPointAndMalformedLines)
{
    table_world w;
    const std::string spaced = w.m + "/my mount";
    std::string long_mnt = w.m + "/" + std::string(300, 'L'); // grows the line buffer
    w.set_table("short line\n"
                "two spaces only\n" +
                line("ondrax_mount", w.m + "/my\\040mount", "fuse.ondrax_mount") +
                line("ondrax_mount", long_mnt, "fuse.ondrax_mount") +
                // The last line has no newline.
                "ondrax_mount " + w.m + "/last fuse.ondrax_mount rw");
    w.serve("10", "/arch/s.ondrax", spaced);
    w.serve("11", "/arch/l.ondrax", long_mnt);
    w.serve("12", "/arch/e.ondrax", w.m + "/last");
    EXPECT_EQ(w.resolve(spaced + "/f"), "/arch/s.ondrax|" + spaced + "|f");
    EXPECT_EQ(w.resolve(long_mnt + "/f"), "/arch/l.ondrax|" + long_mnt + "|f");
    EXPECT_EQ(w.resolve(w.m + "/last/f"), "/arch/e.ondrax|" + w.m + "/last|f");
    EXPECT_EQ(w.resolve(w.m + "/my\\040mount/f"), "-1") << "the table text is compared decoded";
}

TEST(MountTable, FailsWithoutServedMount)
{
    table_world w;
    // No table file at all.
    EXPECT_EQ(w.resolve(w.m + "/a/f"), "-1");
    // Only other types, including another FUSE file system at the path.
    w.set_table(line("sshfs", w.m + "/a", "fuse.sshfs") + line("x", w.m + "/a", "fuse"));
    w.serve("10", "/arch/a.ondrax", w.m + "/a");
    EXPECT_EQ(w.resolve(w.m + "/a/f"), "-1");
    // A listed mount whose daemon is gone (stale).
    w.set_table(line("x", w.m + "/b", "fuse.ondrax_mount"));
    EXPECT_EQ(w.resolve(w.m + "/b/f"), "-1");
    // Missing process tree.
    char *a, *mp, *in;
    EXPECT_EQ(resolve_in_mount_at(w.table.c_str(), "/nonexistent/proc", (w.m + "/a/f").c_str(), &a,
                                  &mp, &in),
              -1);
}

TEST(MountTable, DaemonMustBelongToMountOwner)
{
    table_world w;
    const std::string mine = w.m + "/mine", open = w.m + "/open", bad = w.m + "/bad";
    w.set_table(line("x", mine, "fuse.ondrax_mount", "rw,user_id=1000,group_id=1000") +
                line("x", open, "fuse.ondrax_mount", "rw,relatime") +
                line("x", bad, "fuse.ondrax_mount", "rw,user_id=abc"));
    for (const auto &d : {mine, open, bad})
        mkdir(d.c_str(), 0755);
    // Another user's process posing as the daemon of the mount of uid 1000.
    w.serve("10", "/arch/evil.ondrax", mine, 2000);
    w.serve("11", "/arch/open.ondrax", open, 2000);
    w.serve("12", "/arch/bad.ondrax", bad, 0);
    EXPECT_EQ(w.resolve(mine + "/f"), "-1");
    EXPECT_EQ(w.resolve(open + "/f"), "/arch/open.ondrax|" + open + "|f");
    EXPECT_EQ(w.resolve(bad + "/f"), "-1");
    // With the owner's own daemon present, it is chosen whatever the order.
    w.serve("13", "/arch/real.ondrax", mine, 1000);
    EXPECT_EQ(w.resolve(mine + "/f"), "/arch/real.ondrax|" + mine + "|f");

    mount_list mounts;
    ASSERT_EQ(read_ondrax_mounts(w.table.c_str(), &mounts), 0);
    EXPECT_EQ(mounts.count(), 3u);
    EXPECT_EQ(mounts.owner_of(mine.c_str()), 1000);
    EXPECT_EQ(mounts.owner_of(open.c_str()), MOUNT_OWNER_ANY);
    EXPECT_EQ(mounts.owner_of(bad.c_str()), MOUNT_OWNER_NONE);
    EXPECT_EQ(mounts.owner_of((mine + "/").c_str()), MOUNT_OWNER_NONE) << "compared as listed";
    EXPECT_EQ(mounts.owner_of((w.m + "/none").c_str()), MOUNT_OWNER_NONE);
    EXPECT_EQ(read_ondrax_mounts((w.m + "/nofile").c_str(), &mounts), -1);
}

TEST(MountTable, StackedMountOwnerIsTheTopmost)
{
    table_world w;
    const std::string mp = w.m + "/st";
    w.set_table(line("x", mp, "fuse.ondrax_mount", "rw,user_id=1000") +
                line("x", mp, "fuse.ondrax_mount", "rw,user_id=1001"));
    w.serve("10", "/arch/under.ondrax", mp, 1000);
    w.serve("11", "/arch/top.ondrax", mp, 1001);
    EXPECT_EQ(w.resolve(mp + "/f"), "/arch/top.ondrax|" + mp + "|f");
}

// A long table: a mount listed after a hundred thousand other lines and one
// line of 4 MiB is found.  The line buffer grows as far as memory allows;
// when it cannot, the run ends with "out of memory" instead of taking the
// lines read so far for the whole table.
TEST(MountTable, LongTableIsReadToTheEnd)
{
    table_world w;
    const std::string a = w.m + "/a";
    std::string text;
    for (int i = 0; i < 100000; ++i)
        text += line("tmpfs", w.m + "/t" + std::to_string(i), "tmpfs", "rw");
    text += line("x", w.m + "/long", "fuse.ondrax_mount", "rw," + std::string(4 << 20, 'o'));
    text += line("x", a, "fuse.ondrax_mount");
    w.set_table(text);
    w.serve("10", "/arch/a.ondrax", a);
    EXPECT_EQ(w.resolve(a + "/f"), "/arch/a.ondrax|" + a + "|f");

    if (ONDRAX_SANITIZED)
        GTEST_SKIP() << "address-space limits do not work under the sanitizers";
    EXPECT_EXIT(
        {
            // Room for 2 MiB more than the process holds now; large blocks
            // always get fresh mappings, so memory this process freed
            // earlier cannot stand in.
            mallopt(M_MMAP_THRESHOLD, 128 * 1024);
            malloc_trim(0);
            std::ifstream status("/proc/self/status");
            std::string key;
            long vm_kb = 0;
            while (status >> key && key != "VmSize:")
                status.ignore(1 << 20, '\n');
            status >> vm_kb;
            struct rlimit rl;
            rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(vm_kb + 2048) * 1024;
            if (setrlimit(RLIMIT_AS, &rl) != 0)
                std::abort();
            w.resolve(a + "/f");
            std::exit(0);
        },
        ::testing::ExitedWithCode(2), "ondrax: out of memory");
}

} // namespace
