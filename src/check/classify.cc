// Path classification: an archive file, or a mount point, directory or file
// inside an ondrax_mount mount.
#include "check/classify.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/archive.h"
#include "check/io/archive_io.h"
#include "mount/mount.h"
#include "mount/path.h"
#include "util/util.h"

check_path::~check_path()
{
    std::free(archive_path);
    std::free(mount_point);
    std::free(path_inside);
}

namespace {

// A regular file whose first four bytes are the archive magic.  *open_errno
// is the errno of a failed open, *read_errno that of a failed read of those
// bytes; both 0 when the open and the read succeeded.
bool has_archive_magic(const char *path, int *open_errno, int *read_errno)
{
    *open_errno = 0;
    *read_errno = 0;
    char magic[ARCHIVE_MAGIC_SIZE];
    size_t got = 0;
    int opened = 0, error = 0;
    // Only the magic's own bytes are read, and the page cache is left as found.
    if (archive_io_peek(path, magic, sizeof magic, &got, &opened, &error) != 0) {
        *(opened ? read_errno : open_errno) = error;
        return false;
    }
    return got == sizeof magic && std::memcmp(magic, ARCHIVE_MAGIC, sizeof magic) == 0;
}

} // namespace

int classify_path(const check_options *opts, check_path *out)
{
    struct stat st;
    if (stat(opts->path, &st) != 0) {
        // Only these two say that the path names nothing; any other failure
        // (a directory that may not be searched, a loop of links, an I/O
        // error) is no proof of that.
        if (errno == ENOENT || errno == ENOTDIR)
            std::fprintf(stderr, "%s: %s: no such file or directory\n", progname, opts->path);
        else
            std::fprintf(stderr, "%s: cannot access %s: %s\n", progname, opts->path,
                         std::strerror(errno));
        return exit_env;
    }

    int open_errno = 0, read_errno = 0;
    if (S_ISREG(st.st_mode) && has_archive_magic(opts->path, &open_errno, &read_errno)) {
        out->archive_path = absolute_path(opts->path);
        out->scope = scope_archive;
        char *mount_point = nullptr;
        if (find_mount_of_archive(out->archive_path, &mount_point) == 1) {
            out->mount_point = mount_point;
            if (!opts->json)
                std::printf("note: %s is mounted on %s; figures below are the on-disk (committed) "
                            "state \u2014 unflushed changes in the mount are not included.\n",
                            out->archive_path, out->mount_point);
        }
        return 0;
    }

    if (resolve_in_mount(opts->path, &out->archive_path, &out->mount_point, &out->path_inside) !=
        0) {
        // A file that could not be opened or read is no proof of a non-archive.
        if (open_errno != 0)
            std::fprintf(stderr, "%s: cannot open %s: %s\n", progname, opts->path,
                         std::strerror(open_errno));
        else if (read_errno != 0)
            std::fprintf(stderr, "%s: cannot read %s: %s\n", progname, opts->path,
                         std::strerror(read_errno));
        else
            std::fprintf(stderr,
                         "%s: %s: not an .ondrax archive and not inside an ondrax_mount mount\n",
                         progname, opts->path);
        return exit_env;
    }
    if (!opts->json)
        std::printf("note: showing the on-disk (committed) state of %s (mounted on %s); unflushed "
                    "changes in the mount are not included.\n",
                    out->archive_path, out->mount_point);
    if (out->path_inside[0] == '\0')
        out->scope = scope_mount_root;
    else if (S_ISDIR(st.st_mode))
        out->scope = scope_mount_dir;
    else
        out->scope = scope_mount_file;
    return 0;
}
