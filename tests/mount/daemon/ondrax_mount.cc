// ondrax_mount test daemon: serves the entry names of an .ondrax archive as a
// read-only tree of empty files and directories over FUSE (type
// "fuse.ondrax_mount"), and accepts new files that live in memory only and
// never reach the archive.  Built for the mount tests, never installed.
//
// usage: ondrax_mount [options] <archive> <mount point>
//   -o <opts>        FUSE mount options       -f, -d   foreground / debug
//   -e <x>, -cache <x>, poly=<x>              accepted and ignored
//   --chdir-root     move to "/" once mounted
//   --subtype=<t>    mount as "fuse.<t>" instead of "fuse.ondrax_mount"
//   --setuid=<uid>   drop to that uid (and gid) once mounted
//   --idle           do not mount: only wait for a signal (a process that
//                    merely looks like a daemon)
// It stays in the foreground and ends, unmounting, on SIGTERM or SIGINT or
// when the mount is taken away.  Exit status 77: FUSE cannot be used here.
#define FUSE_USE_VERSION 31

#include <fuse.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "support/fuse_serve.h"

namespace {

struct node {
    bool dir = false;
    bool created = false; // made through the mount: writable, in memory only
    std::string data;
    std::map<std::string, std::unique_ptr<node>> kids;
};

node root_node{true, false, {}, {}};

// The node at path ("/a/b"), or null.
node *lookup(const char *path)
{
    node *n = &root_node;
    std::string p(path);
    size_t i = 1;
    while (i < p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string::npos)
            j = p.size();
        if (!n->dir)
            return nullptr;
        auto it = n->kids.find(p.substr(i, j - i));
        if (it == n->kids.end())
            return nullptr;
        n = it->second.get();
        i = j + 1;
    }
    return n;
}

// Adds an entry name; intermediate components become directories.  A name
// that clashes with an existing one is left out.
void add_entry(const std::string &name)
{
    node *n = &root_node;
    size_t i = 0;
    while (i < name.size()) {
        size_t j = name.find('/', i);
        bool last = j == std::string::npos;
        if (last)
            j = name.size();
        std::string part = name.substr(i, j - i);
        i = j + 1;
        if (part.empty())
            continue;
        if (!n->dir)
            return;
        auto &slot = n->kids[part];
        if (!slot) {
            slot = std::make_unique<node>();
            slot->dir = !last;
        }
        n = slot.get();
    }
}

int load_archive(const char *path)
{
    FILE *f = std::fopen(path, "rb");
    if (!f)
        return -1;
    std::unique_ptr<FILE, int (*)(FILE *)> closer(f, std::fclose);
    uint32_t param;
    if (read_archive_header(f, &param) != 0)
        return -1;
    for (;;) {
        entry_header h;
        int r = read_entry_header(f, &h);
        if (r == 1)
            return 0;
        if (r != 0)
            return -1;
        add_entry(h.name);
        std::free(h.name);
        if (fseeko(f, static_cast<off_t>(h.stored_size), SEEK_CUR) != 0)
            return -1;
    }
}

// Splits "/a/b/c" into the parent node and the last component.
node *parent_of(const char *path, std::string *leaf)
{
    std::string p(path);
    size_t slash = p.rfind('/');
    *leaf = p.substr(slash + 1);
    std::string parent = slash == 0 ? "/" : p.substr(0, slash);
    node *n = lookup(parent.c_str());
    return n && n->dir ? n : nullptr;
}

int op_getattr(const char *path, struct stat *st, struct fuse_file_info *)
{
    node *n = lookup(path);
    if (!n)
        return -ENOENT;
    std::memset(st, 0, sizeof *st);
    st->st_uid = getuid();
    st->st_gid = getgid();
    if (n->dir) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
    } else {
        st->st_mode = S_IFREG | (n->created ? 0644 : 0444);
        st->st_nlink = 1;
        st->st_size = static_cast<off_t>(n->data.size());
    }
    return 0;
}

int op_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info *,
               enum fuse_readdir_flags)
{
    node *n = lookup(path);
    if (!n)
        return -ENOENT;
    if (!n->dir)
        return -ENOTDIR;
    fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    for (const auto &kid : n->kids)
        fill(buf, kid.first.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
}

int op_open(const char *path, struct fuse_file_info *fi)
{
    node *n = lookup(path);
    if (!n)
        return -ENOENT;
    if ((fi->flags & O_ACCMODE) != O_RDONLY && !n->created)
        return -EROFS;
    return 0;
}

int op_read(const char *path, char *buf, size_t size, off_t off, struct fuse_file_info *)
{
    node *n = lookup(path);
    if (!n)
        return -ENOENT;
    if (off >= static_cast<off_t>(n->data.size()))
        return 0;
    size_t len = std::min(size, n->data.size() - static_cast<size_t>(off));
    std::memcpy(buf, n->data.data() + off, len);
    return static_cast<int>(len);
}

int op_create(const char *path, mode_t, struct fuse_file_info *)
{
    std::string leaf;
    node *parent = parent_of(path, &leaf);
    if (!parent)
        return -ENOENT;
    auto &slot = parent->kids[leaf];
    if (!slot) {
        slot = std::make_unique<node>();
        slot->created = true;
    }
    return 0;
}

int op_mkdir(const char *path, mode_t)
{
    std::string leaf;
    node *parent = parent_of(path, &leaf);
    if (!parent)
        return -ENOENT;
    auto &slot = parent->kids[leaf];
    if (slot)
        return -EEXIST;
    slot = std::make_unique<node>();
    slot->dir = true;
    slot->created = true;
    return 0;
}

int op_write(const char *path, const char *buf, size_t size, off_t off, struct fuse_file_info *)
{
    node *n = lookup(path);
    if (!n)
        return -ENOENT;
    if (!n->created)
        return -EROFS;
    if (n->data.size() < static_cast<size_t>(off) + size)
        n->data.resize(static_cast<size_t>(off) + size);
    std::memcpy(&n->data[static_cast<size_t>(off)], buf, size);
    return static_cast<int>(size);
}

int op_truncate(const char *path, off_t size, struct fuse_file_info *)
{
    node *n = lookup(path);
    if (!n)
        return -ENOENT;
    if (!n->created)
        return -EROFS;
    n->data.resize(static_cast<size_t>(size));
    return 0;
}

int op_utimens(const char *path, const struct timespec *, struct fuse_file_info *)
{
    return lookup(path) ? 0 : -ENOENT;
}

[[noreturn]] void usage_error(const char *why)
{
    std::fprintf(stderr, "ondrax_mount: %s\n", why);
    std::exit(2);
}

// Drops to uid (and the same gid) and keeps the parent-death signal, which
// a change of credentials clears.
void drop_to(long uid)
{
    int deathsig = 0;
    prctl(PR_GET_PDEATHSIG, &deathsig);
    gid_t gid = static_cast<gid_t>(uid);
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
        setresuid(static_cast<uid_t>(uid), static_cast<uid_t>(uid), static_cast<uid_t>(uid)) != 0) {
        std::perror("ondrax_mount: setuid");
        std::exit(2);
    }
    if (deathsig)
        prctl(PR_SET_PDEATHSIG, deathsig);
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> fuse_opts;
    std::vector<const char *> positional;
    bool chdir_root = false, idle = false, debug = false;
    long setuid_to = -1;
    std::string subtype = "ondrax_mount";
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (!std::strcmp(a, "-o") || !std::strcmp(a, "-e") || !std::strcmp(a, "-cache")) {
            if (++i == argc)
                usage_error("option needs a value");
            if (a[1] == 'o')
                fuse_opts.push_back(argv[i]);
        } else if (!std::strcmp(a, "--chdir-root")) {
            chdir_root = true;
        } else if (!std::strcmp(a, "--idle")) {
            idle = true;
        } else if (!std::strncmp(a, "--subtype=", 10)) {
            subtype = a + 10;
        } else if (!std::strncmp(a, "--setuid=", 9)) {
            setuid_to = std::strtol(a + 9, nullptr, 10);
        } else if (!std::strcmp(a, "-d")) {
            debug = true;
        } else if (!std::strcmp(a, "-f") || !std::strncmp(a, "poly=", 5)) {
            // Always in the foreground; the code id is not needed.
        } else if (a[0] == '-') {
            usage_error("unknown option");
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() != 2)
        usage_error("usage: ondrax_mount [options] <archive> <mount point>");

    if (idle) {
        if (setuid_to >= 0)
            drop_to(setuid_to);
        if (chdir_root && chdir("/") != 0)
            return 2;
        for (;;)
            pause();
    }

    if (load_archive(positional[0]) != 0) {
        std::fprintf(stderr, "ondrax_mount: %s: cannot read archive\n", positional[0]);
        return 2;
    }
    char mnt[PATH_MAX];
    if (!realpath(positional[1], mnt)) {
        std::fprintf(stderr, "ondrax_mount: %s: %s\n", positional[1], std::strerror(errno));
        return 2;
    }

    std::vector<std::string> args_store = {argv[0], "-o", "fsname=ondrax_mount,subtype=" + subtype};
    for (const auto &o : fuse_opts) {
        args_store.push_back("-o");
        args_store.push_back(o);
    }
    if (debug)
        args_store.push_back("-d");
    struct fuse_operations ops = {};
    ops.getattr = op_getattr;
    ops.readdir = op_readdir;
    ops.open = op_open;
    ops.read = op_read;
    ops.create = op_create;
    ops.mkdir = op_mkdir;
    ops.write = op_write;
    ops.truncate = op_truncate;
    ops.utimens = op_utimens;

    return fuse_serve("ondrax_mount", args_store, ops, mnt, [&] {
        if (setuid_to >= 0)
            drop_to(setuid_to);
        if (chdir_root && chdir("/") != 0)
            std::perror("ondrax_mount: chdir");
    });
}
