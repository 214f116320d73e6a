// Fuzz target: the mount-table parser, field unescaping, the daemon process
// reader and both searches, on a fake mount table and process tree.
//
// The input is cut at 0xFF bytes into up to five sections:
//   0  the mount table file            3  the target of /proc/100/cwd
//   1  /proc/100/cmdline               4  the path to resolve
//   2  /proc/100/status
// Every '@' in a section stands for the fuzzing process's temp dir, so that
// mount points, daemon arguments and paths can name real directories (the
// temp dir holds a directory "mnt" with a file "mnt/x" and a file
// "a.ondrax").  Section 0 is also handed to unescape_mount_field and
// mount_owner_of_options as raw bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../fuzz_util.h"
#include "archive/archive.h"
#include "mount/daemon.h"
#include "mount/mount_table.h"
#include "mount/resolve.h"

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

std::string expand(const std::string &s)
{
    std::string out;
    for (char c : s)
        out += c == '@' ? fuzz_temp_dir() : std::string(1, c);
    return out;
}

void write(const std::string &path, const std::string &bytes)
{
    fuzz_write_file(path, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

// A new string from a call that reports success must be NUL-terminated text.
void take(char *s)
{
    check(s != nullptr);
    (void)std::strlen(s);
    std::free(s);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const std::string &dir = fuzz_temp_dir();
    check(mkdir((dir + "/mnt").c_str(), 0700) == 0);
    check(mkdir((dir + "/proc").c_str(), 0700) == 0);
    check(mkdir((dir + "/proc/100").c_str(), 0700) == 0);
    write(dir + "/mnt/x", "");
    write(dir + "/a.ondrax", ARCHIVE_MAGIC);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string &dir = fuzz_temp_dir();
    const std::string input(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> part;
    for (size_t start = 0; part.size() < 5;) {
        size_t end = input.find('\xff', start);
        part.push_back(input.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    part.resize(5);

    char *field = unescape_mount_field(part[0].data(), part[0].size());
    check(field && std::strlen(field) <= part[0].size());
    std::free(field);
    long owner = mount_owner_of_options(part[0].data(), part[0].size());
    check(owner >= 0 || owner == MOUNT_OWNER_ANY || owner == MOUNT_OWNER_NONE);

    const std::string mounts = dir + "/mounts", proc = dir + "/proc", pid = proc + "/100";
    write(mounts, expand(part[0]));
    write(pid + "/cmdline", expand(part[1]));
    write(pid + "/status", expand(part[2]));
    unlink((pid + "/cwd").c_str());
    // A target the kernel refuses (empty, too long) simply leaves no link,
    // which is a case of its own: an unreadable working directory.
    if (symlink(expand(part[3]).c_str(), (pid + "/cwd").c_str()) != 0)
        unlink((pid + "/cwd").c_str());
    const std::string path = part[4].empty() ? dir + "/mnt/x" : expand(part[4]);

    int proc_fd = open(proc.c_str(), O_RDONLY | O_DIRECTORY);
    check(proc_fd >= 0);
    daemon_entry d;
    if (read_daemon_at(proc_fd, "100", &d) == 0) {
        check(d.archive_arg && d.mount_arg && d.cwd && d.uid >= 0);
        check(std::strlen(d.archive_arg.get()) < PATH_MAX);
        check(std::strlen(d.mount_arg.get()) < PATH_MAX);
    } else {
        check(!d.archive_arg && !d.mount_arg && !d.cwd && d.uid == -1);
    }
    close(proc_fd);

    char *archive = nullptr, *point = nullptr, *inside = nullptr;
    if (resolve_in_mount_at(mounts.c_str(), proc.c_str(), path.c_str(), &archive, &point,
                            &inside) == 0) {
        take(archive);
        take(point);
        take(inside);
    } else {
        check(!archive && !point && !inside);
    }
    mount_list listed;
    if (read_ondrax_mounts(mounts.c_str(), &listed) == 0) {
        owner = listed.owner_of(path.c_str());
        check(owner >= 0 || owner == MOUNT_OWNER_ANY || owner == MOUNT_OWNER_NONE);
    }

    char *found = nullptr;
    if (find_archive_of_mount_at(proc.c_str(), path.c_str(), MOUNT_OWNER_ANY, &found) == 0)
        take(found);
    found = nullptr;
    int r = find_mount_of_archive_at(mounts.c_str(), proc.c_str(), path.c_str(), &found);
    check(r == -1 || r == 0 || r == 1);
    if (r == 1)
        take(found);
    return 0;
}
