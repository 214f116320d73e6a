// Mount daemon discovery: reading an ondrax_mount daemon's command line from
// /proc/<pid>/cmdline and scanning the process list for the daemon of a mount
// point or of an archive.
#include "mount/daemon.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "mount/mount.h"
#include "mount/mount_table.h"
#include "mount/path.h"
#include "util/raii.h"
#include "util/util.h"

namespace {

constexpr size_t CMDLINE_LIMIT = 65535;

// "<proc_root>/<pid>/<leaf>" into buf; false when it does not fit.
bool proc_file(char (&buf)[PATH_MAX], const char *proc_root, const char *pid, const char *leaf)
{
    int n = std::snprintf(buf, sizeof buf, "%s/%s/%s", proc_root, pid, leaf);
    return n >= 0 && static_cast<size_t>(n) < sizeof buf;
}

bool all_digits(const char *s)
{
    if (!*s)
        return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9')
            return false;
    return true;
}

bool takes_value(const char *arg)
{
    return !std::strcmp(arg, "-o") || !std::strcmp(arg, "-e") || !std::strcmp(arg, "-cache");
}

// Which daemon argument is compared with the target, and which one is
// resolved and returned on a match.
enum class wanted { archive_of_mount, mount_of_archive };

// The scan shared by both searches: 1 on a match (result stored), 0 when no
// accepted process matches, -1 when the process list cannot be listed.
int scan_daemons(const char *proc_root, const char *given, wanted what, long owner_uid,
                 char **result)
{
    dir_ptr dir(opendir(proc_root));
    if (!dir)
        return -1;
    owned_str target(absolute_path(given));

    char own_cwd[PATH_MAX];
    if (!getcwd(own_cwd, sizeof own_cwd))
        own_cwd[0] = '\0';

    while (struct dirent *de = readdir(dir.get())) {
        if (!all_digits(de->d_name))
            continue;
        char *a = nullptr, *m = nullptr, *c = nullptr;
        if (read_daemon_cmdline_at(proc_root, de->d_name, &a, &m, &c) != 0)
            continue;
        owned_str archive_arg(a), mount_arg(m), daemon_cwd(c);

        if (owner_uid != MOUNT_OWNER_ANY) {
            long uid;
            if (owner_uid == MOUNT_OWNER_NONE ||
                read_process_uid_at(proc_root, de->d_name, &uid) != 0 || uid != owner_uid)
                continue;
        }

        const char *compared = what == wanted::archive_of_mount ? m : a;
        const char *returned = what == wanted::archive_of_mount ? a : m;
        const char *base = nullptr;
        const char *bases[2] = {c, own_cwd};
        for (const char *candidate_base : bases) {
            owned_str joined(join_path(compared, candidate_base));
            owned_str candidate(absolute_path(joined.get()));
            if (!std::strcmp(candidate.get(), target.get())) {
                base = candidate_base;
                break;
            }
        }
        if (!base)
            continue;
        owned_str joined(join_path(returned, base));
        *result = absolute_path(joined.get());
        return 1;
    }
    return 0;
}

} // namespace

int read_daemon_cmdline_at(const char *proc_root, const char *pid, char **archive_arg,
                           char **mount_arg, char **daemon_cwd)
{
    char name[PATH_MAX];
    if (!proc_file(name, proc_root, pid, "cmdline"))
        return -1;
    std::unique_ptr<char[]> bytes;
    size_t got;
    {
        file_ptr f(std::fopen(name, "rb"));
        if (!f)
            return -1;
        bytes.reset(new (std::nothrow) char[CMDLINE_LIMIT + 1]);
        if (!bytes)
            out_of_memory();
        got = std::fread(bytes.get(), 1, CMDLINE_LIMIT, f.get());
    }
    if (got == 0)
        return -1;
    // Terminates the last argument also when the read was cut at the limit.
    bytes[got] = '\0';

    std::unique_ptr<const char *[]> args;
    size_t count = 0, room = 0;
    for (size_t off = 0; off < got;) {
        const char *arg = bytes.get() + off;
        size_t len = std::strlen(arg);
        if (len == 0)
            break;
        if (count == room) {
            size_t grown = room ? room * 2 : 16;
            std::unique_ptr<const char *[]> bigger(new (std::nothrow) const char *[grown]);
            if (!bigger)
                out_of_memory();
            for (size_t i = 0; i < count; ++i)
                bigger[i] = args[i];
            args = std::move(bigger);
            room = grown;
        }
        args[count++] = arg;
        off += len + 1;
    }
    if (count < 2)
        return -1;
    const char *slash = std::strrchr(args[0], '/');
    if (std::strcmp(slash ? slash + 1 : args[0], "ondrax_mount") != 0)
        return -1;

    const char *positional[2];
    int found = 0;
    for (size_t i = 1; i < count && found < 2; ++i) {
        const char *arg = args[i];
        if (takes_value(arg))
            ++i;
        else if (arg[0] == '-' || !std::strncmp(arg, "poly=", 5))
            continue;
        else
            positional[found++] = arg;
    }
    if (found < 2)
        return -1;

    char cwd[PATH_MAX];
    ssize_t n = -1;
    if (proc_file(name, proc_root, pid, "cwd"))
        n = readlink(name, cwd, sizeof cwd);
    // A target that fills the buffer may have been cut, so it is not trusted.
    if (n < 0 || static_cast<size_t>(n) >= sizeof cwd)
        n = 0;
    cwd[n] = '\0';

    *archive_arg = must_strdup(positional[0]);
    *mount_arg = must_strdup(positional[1]);
    *daemon_cwd = must_strdup(cwd);
    return 0;
}

int read_daemon_cmdline(const char *pid, char **archive_arg, char **mount_arg, char **daemon_cwd)
{
    return read_daemon_cmdline_at("/proc", pid, archive_arg, mount_arg, daemon_cwd);
}

int read_process_uid_at(const char *proc_root, const char *pid, long *uid)
{
    char name[PATH_MAX];
    if (!proc_file(name, proc_root, pid, "status"))
        return -1;
    file_ptr f(std::fopen(name, "r"));
    if (!f)
        return -1;
    char line[256];
    while (std::fgets(line, sizeof line, f.get())) {
        if (std::strncmp(line, "Uid:", 4) != 0)
            continue;
        // The first of the four ids is the real uid.
        char *end;
        errno = 0;
        long value = std::strtol(line + 4, &end, 10);
        if (end == line + 4 || errno || value < 0)
            return -1;
        *uid = value;
        return 0;
    }
    return -1;
}

int find_archive_of_mount_at(const char *proc_root, const char *mount_point, long owner_uid,
                             char **archive_path)
{
    int r = scan_daemons(proc_root, mount_point, wanted::archive_of_mount, owner_uid,
                         archive_path);
    return r == 1 ? 0 : -1;
}

int find_archive_of_mount(const char *mount_point, char **archive_path)
{
    long owner = mount_owner_at("/proc/mounts", mount_point);
    return find_archive_of_mount_at("/proc", mount_point, owner, archive_path);
}

int find_mount_of_archive_at(const char *proc_root, const char *archive_path, char **mount_point)
{
    return scan_daemons(proc_root, archive_path, wanted::mount_of_archive, MOUNT_OWNER_ANY,
                        mount_point);
}

int find_mount_of_archive(const char *archive_path, char **mount_point)
{
    return find_mount_of_archive_at("/proc", archive_path, mount_point);
}
