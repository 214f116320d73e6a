// Writing a file beside its target and renaming it over it.
#include "check/output/atomic_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

int write_file_atomically(const char *path, void (*write)(FILE *out, const void *context),
                          const void *context)
{
    // A directory cannot be replaced by the file; rename would give another
    // reason (ENOTEMPTY for "dir/", whose temporary file it holds).
    struct stat st;
    if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return -1;
    }
    // Beside the target, so that rename replaces it within one file system.
    const char *slash = std::strrchr(path, '/');
    std::string tmp(path, slash ? static_cast<size_t>(slash - path + 1) : 0);
    tmp += '.';
    tmp += slash ? slash + 1 : path;
    tmp += ".XXXXXX";
    const int fd = mkstemp(tmp.data());
    if (fd < 0)
        return -1;
    FILE *out = fdopen(fd, "w");
    if (!out) {
        const int err = errno;
        close(fd);
        unlink(tmp.c_str());
        errno = err;
        return -1;
    }
    write(out, context);
    int err = 0;
    if (std::fflush(out) != 0 || std::ferror(out))
        err = errno ? errno : EIO;
    else if (fchmod(fd, 0644) != 0 || fsync(fd) != 0)
        err = errno;
    if (std::fclose(out) != 0 && err == 0)
        err = errno;
    if (err == 0 && std::rename(tmp.c_str(), path) != 0)
        err = errno;
    if (err != 0) {
        unlink(tmp.c_str());
        errno = err;
        return -1;
    }
    return 0;
}
