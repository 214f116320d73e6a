// Listing the archives of a fleet run.
//
// Below a directory every regular file whose first bytes are the archive
// magic is an archive (those bytes are read where the file is checked); symbolic links are never followed, and a mount of
// ondrax_mount is not descended into (its archive lies elsewhere, and is
// listed through its own path where it lies in the tree).  Only one
// directory is open at a time, so a deep tree needs no more descriptors.
#include "check/fleet/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "archive/archive.h"
#include "check/io/archive_io.h"
#include "mount/mount_table.h"
#include "mount/path.h"
#include "util/raii.h"
#include "util/util.h"

uint64_t fnv1a_64(const std::string &text)
{
    uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

namespace {

bool in_shard(const check_options *opts, const std::string &path)
{
    return !opts->shard_set || fnv1a_64(path) % opts->shard_count == opts->shard_index;
}

// base and name joined by one '/'.
std::string joined(const std::string &base, const char *name)
{
    std::string p = base;
    if (p.empty() || p.back() != '/')
        p += '/';
    return p += name;
}

// The walk of one directory argument.
struct tree_walk {
    const check_options *opts;
    const mount_list *mounts;
    std::vector<fleet_item> *found;
    uint64_t *skipped;
};

bool is_ondrax_mount(const mount_list &mounts, const std::string &abs)
{
    for (size_t i = 0; i < mounts.count(); i++)
        if (abs == mounts[i].mount_point)
            return true;
    return false;
}

} // namespace

bool fleet_archive_candidate(const std::string &path)
{
    char magic[ARCHIVE_MAGIC_SIZE];
    size_t got = 0;
    int opened = 0, error = 0;
    if (archive_io_peek(path.c_str(), magic, sizeof magic, &got, &opened, &error) != 0)
        return true;
    return got == sizeof magic && std::memcmp(magic, ARCHIVE_MAGIC, sizeof magic) == 0;
}

namespace {

void skip(tree_walk &w, const std::string &path)
{
    if (in_shard(w.opts, path))
        ++*w.skipped;
}

// Lists the directory shown as shown (its canonical path abs) and below.
void walk_dir(tree_walk &w, const std::string &shown, const std::string &abs)
{
    int fd = open(shown.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!d) {
        int err = errno;
        if (fd >= 0)
            close(fd);
        if (in_shard(w.opts, shown))
            w.found->push_back({shown, "cannot read directory " + shown + ": " + std::strerror(err)});
        return;
    }
    std::vector<std::string> subdirs;
    while (dirent *de = readdir(d)) {
        const char *name = de->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        unsigned char type = de->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st;
            if (fstatat(dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue; // gone since it was listed
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
        }
        std::string path = joined(shown, name);
        if (type == DT_DIR)
            subdirs.emplace_back(name);
        else if (type == DT_REG) {
            // Its first bytes are read by the process that checks it, so
            // that the listing reads directories alone.
            if (in_shard(w.opts, path))
                w.found->push_back({std::move(path), {}, true});
        } else
            skip(w, path);
    }
    closedir(d);
    for (const std::string &name : subdirs) {
        std::string sub_abs = joined(abs, name.c_str());
        if (!is_ondrax_mount(*w.mounts, sub_abs))
            walk_dir(w, joined(shown, name.c_str()), sub_abs);
    }
}

// abs equals a mount point of the table or lies below one.
bool inside_ondrax_mount(const mount_list &mounts, const char *abs)
{
    for (size_t i = 0; i < mounts.count(); i++) {
        const char *m = mounts[i].mount_point;
        size_t l = std::strlen(m);
        if (std::strncmp(abs, m, l) == 0 && (abs[l] == '\0' || abs[l] == '/' || l == 1))
            return true;
    }
    return false;
}

// Appends what the path argument (or list line) path stands for.
void add_root(const check_options *opts, const mount_list &mounts, const std::string &path,
              fleet_list *out)
{
    struct stat st;
    if (opts->recursive && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        owned_str abs(absolute_path(path.c_str()));
        if (abs && !inside_ondrax_mount(mounts, abs.get())) {
            // The argument without its trailing slashes ("/" stays).
            std::string shown = path;
            while (shown.size() > 1 && shown.back() == '/')
                shown.pop_back();
            std::vector<fleet_item> found;
            tree_walk w{opts, &mounts, &found, &out->skipped};
            walk_dir(w, shown, abs.get());
            std::sort(found.begin(), found.end(),
                      [](const fleet_item &a, const fleet_item &b) { return a.path < b.path; });
            for (fleet_item &item : found)
                out->items.push_back(std::move(item));
            return;
        }
    }
    if (in_shard(opts, path))
        out->items.push_back({path, {}});
}

} // namespace

int list_fleet(const check_options *opts, fleet_list *out)
{
    mount_list mounts;
    read_ondrax_mounts("/proc/mounts", &mounts); // an unreadable table lists no mount
    if (!opts->archives_from) {
        add_root(opts, mounts, opts->path, out);
        return 0;
    }
    bool from_stdin = std::strcmp(opts->archives_from, "-") == 0;
    file_ptr opened(from_stdin ? nullptr : std::fopen(opts->archives_from, "re"));
    FILE *list = from_stdin ? stdin : opened.get();
    if (!list) {
        std::fprintf(stderr, "%s: cannot open %s: %s\n", progname, opts->archives_from,
                     std::strerror(errno));
        return exit_env;
    }
    char *line = nullptr;
    size_t room = 0;
    ssize_t n;
    const int delim = opts->null_separated ? '\0' : '\n';
    while ((n = getdelim(&line, &room, delim, list)) >= 0) {
        if (n > 0 && line[n - 1] == delim)
            n--;
        if (n > 0)
            add_root(opts, mounts, std::string(line, static_cast<size_t>(n)), out);
    }
    int err = errno;
    bool failed = std::ferror(list) != 0;
    std::free(line);
    if (failed) {
        std::fprintf(stderr, "%s: cannot read %s: %s\n", progname, opts->archives_from,
                     std::strerror(err));
        return exit_env;
    }
    return 0;
}
