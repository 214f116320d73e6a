// Mount table lookup: reads a /proc/mounts style table line by line, keeps
// the mounts of type "fuse.ondrax_mount", picks the longest one containing a
// canonical path and asks the daemon discovery which archive it serves.
#include "mount/mount_table.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "mount/mount.h"
#include "mount/path.h"
#include "util/raii.h"
#include "util/util.h"

namespace {

constexpr const char *MOUNT_TYPE = "fuse.ondrax_mount";

// One table line of our type: decoded mount point and its owner restriction.
struct mount_line {
    char *mount_point;
    long owner;
};

// Growable list of owned mount lines: room for 8, doubled when full.
struct mount_list {
    mount_line *items = nullptr;
    size_t count = 0, room = 0;

    ~mount_list()
    {
        for (size_t i = 0; i < count; ++i)
            std::free(items[i].mount_point);
        std::free(items);
    }
    void push(mount_line l)
    {
        if (count == room) {
            room = room ? room * 2 : 8;
            items = static_cast<mount_line *>(must_realloc(items, room * sizeof *items));
        }
        items[count++] = l;
    }
};

// Every line of type MOUNT_TYPE, in table order; false when the table cannot
// be opened.  A line ends after its newline or at the end of the file; the
// newline stays in the buffer, where it belongs to a field that is not used.
bool read_ondrax_mounts(const char *mounts_file, mount_list &out)
{
    file_ptr f(std::fopen(mounts_file, "r"));
    if (!f)
        return false;
    size_t cap = 128;
    // Plain malloc: when the buffer cannot grow, the lines read so far are
    // the whole table.
    owned_str buf(static_cast<char *>(std::malloc(cap)));
    if (!buf)
        return true;
    bool eof = false;
    while (!eof) {
        size_t len = 0;
        int c;
        bool grown_ok = true;
        while ((c = std::getc(f.get())) != EOF) {
            if (cap - len < 2) {
                char *bigger = static_cast<char *>(std::realloc(buf.get(), cap * 2));
                if (!bigger) {
                    grown_ok = false;
                    break;
                }
                buf.release();
                buf.reset(bigger);
                cap *= 2;
            }
            buf.get()[len++] = static_cast<char>(c);
            if (c == '\n')
                break;
        }
        if (!grown_ok)
            return true;
        if (c == EOF)
            eof = true;
        if (len == 0)
            continue;
        char *line = buf.get();
        line[len] = '\0';

        char *end = line + len;
        char *s1 = static_cast<char *>(std::memchr(line, ' ', len));
        char *s2 = s1 ? static_cast<char *>(std::memchr(s1 + 1, ' ', end - s1 - 1)) : nullptr;
        char *s3 = s2 ? static_cast<char *>(std::memchr(s2 + 1, ' ', end - s2 - 1)) : nullptr;
        if (!s3)
            continue;
        owned_str type(unescape_mount_field(s2 + 1, s3 - s2 - 1));
        if (std::strcmp(type.get(), MOUNT_TYPE) != 0)
            continue;
        char *opts = s3 + 1;
        size_t opts_len = 0;
        while (opts + opts_len < end && opts[opts_len] != ' ' && opts[opts_len] != '\n')
            ++opts_len;
        out.push({unescape_mount_field(s1 + 1, s2 - s1 - 1), mount_owner_of_options(opts, opts_len)});
    }
    return true;
}

} // namespace

char *unescape_mount_field(const char *bytes, size_t n)
{
    char *out = static_cast<char *>(must_alloc(n + 1));
    size_t o = 0;
    auto octal = [](char c) { return c >= '0' && c <= '7'; };
    for (size_t i = 0; i < n;) {
        if (bytes[i] == '\\' && i + 4 <= n && octal(bytes[i + 1]) && octal(bytes[i + 2]) &&
            octal(bytes[i + 3])) {
            unsigned v = 64u * (bytes[i + 1] - '0') + 8u * (bytes[i + 2] - '0') + (bytes[i + 3] - '0');
            out[o++] = static_cast<char>(v & 0xff);
            i += 4;
        } else {
            out[o++] = bytes[i++];
        }
    }
    out[o] = '\0';
    return out;
}

long mount_owner_of_options(const char *options, size_t n)
{
    static const char key[] = "user_id=";
    const size_t key_len = sizeof key - 1;
    for (size_t start = 0; start < n;) {
        size_t stop = start;
        while (stop < n && options[stop] != ',')
            ++stop;
        if (stop - start >= key_len && !std::memcmp(options + start, key, key_len)) {
            size_t digits = stop - start - key_len;
            if (digits == 0 || digits > 10)
                return MOUNT_OWNER_NONE;
            long uid = 0;
            for (size_t i = start + key_len; i < stop; ++i) {
                if (options[i] < '0' || options[i] > '9')
                    return MOUNT_OWNER_NONE;
                uid = uid * 10 + (options[i] - '0');
            }
            return uid;
        }
        start = stop + 1;
    }
    return MOUNT_OWNER_ANY;
}

long mount_owner_at(const char *mounts_file, const char *mount_point)
{
    mount_list mounts;
    if (!read_ondrax_mounts(mounts_file, mounts))
        return MOUNT_OWNER_NONE;
    owned_str canon(absolute_path(mount_point));
    long owner = MOUNT_OWNER_NONE;
    for (size_t i = 0; i < mounts.count; ++i)
        if (!std::strcmp(mounts.items[i].mount_point, mount_point) ||
            !std::strcmp(mounts.items[i].mount_point, canon.get()))
            owner = mounts.items[i].owner;
    return owner;
}

int resolve_in_mount_at(const char *mounts_file, const char *proc_root, const char *path,
                        char **archive_path, char **mount_point, char **path_inside)
{
    owned_str p(absolute_path(path));
    mount_list mounts;
    if (!read_ondrax_mounts(mounts_file, mounts) || mounts.count == 0)
        return -1;

    const mount_line *chosen = nullptr;
    size_t chosen_len = 0;
    long owner = MOUNT_OWNER_NONE;
    size_t plen = std::strlen(p.get());
    for (size_t i = 0; i < mounts.count; ++i) {
        const char *m = mounts.items[i].mount_point;
        size_t l = std::strlen(m);
        bool contains = l <= plen && !std::memcmp(p.get(), m, l) && (p.get()[l] == '\0' || p.get()[l] == '/');
        if (!contains)
            continue;
        if (!chosen || l > chosen_len) {
            chosen = &mounts.items[i];
            chosen_len = l;
            owner = chosen->owner;
        } else if (l == chosen_len) {
            // The same mount point listed again: a mount stacked on top,
            // which is the one the path reaches, so its owner counts.
            owner = mounts.items[i].owner;
        }
    }
    if (!chosen)
        return -1;

    const char *inside = p.get() + chosen_len;
    if (*inside == '/')
        ++inside;
    char *archive = nullptr;
    if (find_archive_of_mount_at(proc_root, chosen->mount_point, owner, &archive) != 0)
        return -1;
    *archive_path = archive;
    *mount_point = must_strdup(chosen->mount_point);
    *path_inside = must_strdup(inside);
    return 0;
}

int resolve_in_mount(const char *path, char **archive_path, char **mount_point, char **path_inside)
{
    return resolve_in_mount_at("/proc/mounts", "/proc", path, archive_path, mount_point,
                               path_inside);
}
