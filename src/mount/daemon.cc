// Process scan: lists the numeric entries of a process tree and reads each
// one through a handle on its directory, so that the command line, the
// working directory and the status all belong to the same process: a
// process that ends between the reads makes the later ones fail instead of
// reaching a new process that got its id.
#include "mount/daemon.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/util.h"

namespace {

constexpr size_t CMDLINE_LIMIT = 65535;

// Owns a file descriptor.
class fd_handle {
public:
    explicit fd_handle(int fd) : fd_(fd) {}
    ~fd_handle()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    fd_handle(const fd_handle &) = delete;
    fd_handle &operator=(const fd_handle &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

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

// The file leaf of the directory dir opened for reading, or null.
file_ptr open_in(int dir, const char *leaf)
{
    int fd = openat(dir, leaf, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    FILE *f = fdopen(fd, "rb");
    if (!f)
        close(fd);
    return file_ptr(f);
}

// 0 and the first two positional arguments of an ondrax_mount command line,
// pointing into bytes (got bytes, NUL-terminated after them); -1 otherwise.
int daemon_positionals(const char *bytes, size_t got, const char *positional[2])
{
    // The program name and the arguments after it, up to the first empty one.
    const char *prog = bytes;
    if (!*prog)
        return -1;
    const char *slash = std::strrchr(prog, '/');
    if (std::strcmp(slash ? slash + 1 : prog, "ondrax_mount") != 0)
        return -1;

    malloc_ptr<const char *> args;
    size_t count = 0, room = 0;
    for (size_t off = std::strlen(prog) + 1; off < got;) {
        const char *arg = bytes + off;
        size_t len = std::strlen(arg);
        if (len == 0)
            break;
        if (count == room) {
            room = room ? room * 2 : 16;
            auto grown = static_cast<const char **>(must_realloc(args.get(), room * sizeof *args));
            args.release();
            args.reset(grown);
        }
        args.get()[count++] = arg;
        off += len + 1;
    }

    int found = 0;
    for (size_t i = 0; i < count && found < 2; ++i) {
        const char *arg = args.get()[i];
        if (takes_value(arg))
            ++i;
        else if (arg[0] == '-' || !std::strncmp(arg, "poly=", 5))
            continue;
        else
            positional[found++] = arg;
    }
    return found == 2 ? 0 : -1;
}

// 0 and the real uid (the first of the four ids on the "Uid:" line) from a
// status file; -1 when it cannot be read.
int read_real_uid(FILE *status, long *uid)
{
    char line[256];
    while (std::fgets(line, sizeof line, status)) {
        if (std::strncmp(line, "Uid:", 4) != 0)
            continue;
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

} // namespace

int read_daemon_at(int proc_fd, const char *pid, daemon_entry *out)
{
    fd_handle dir(openat(proc_fd, pid, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0)
        return -1;

    owned_str bytes(static_cast<char *>(must_alloc(CMDLINE_LIMIT + 1)));
    size_t got;
    {
        file_ptr f = open_in(dir.get(), "cmdline");
        if (!f)
            return -1;
        got = std::fread(bytes.get(), 1, CMDLINE_LIMIT, f.get());
        if (std::ferror(f.get()) || got == 0)
            return -1;
    }
    // Terminates the last argument also when the read was cut at the limit.
    bytes.get()[got] = '\0';
    const char *positional[2];
    if (daemon_positionals(bytes.get(), got, positional) != 0)
        return -1;
    // No file the daemon opened can have a name this long, and resolving it
    // would only cost time.
    if (std::strlen(positional[0]) >= PATH_MAX || std::strlen(positional[1]) >= PATH_MAX)
        return -1;

    char cwd[PATH_MAX];
    ssize_t n = readlinkat(dir.get(), "cwd", cwd, sizeof cwd);
    if (n < 0 && errno != EACCES)
        return -1;
    // A target that fills the buffer may have been cut, so it is not trusted.
    if (n < 0 || static_cast<size_t>(n) >= sizeof cwd)
        n = 0;
    cwd[n] = '\0';

    long uid;
    file_ptr status = open_in(dir.get(), "status");
    if (!status || read_real_uid(status.get(), &uid) != 0)
        return -1;

    out->archive_arg.reset(must_strdup(positional[0]));
    out->mount_arg.reset(must_strdup(positional[1]));
    out->cwd.reset(must_strdup(cwd));
    out->uid = uid;
    return 0;
}

bool daemon_scan::open(const char *proc_root)
{
    dir_.reset(opendir(proc_root));
    return dir_ != nullptr;
}

bool daemon_scan::next(daemon_entry *out)
{
    while (struct dirent *de = readdir(dir_.get()))
        if (all_digits(de->d_name) && read_daemon_at(dirfd(dir_.get()), de->d_name, out) == 0)
            return true;
    return false;
}
