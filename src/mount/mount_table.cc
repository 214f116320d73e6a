// Mount table reading: a /proc/mounts style table is read line by line into
// one growing buffer; the lines of type "fuse.ondrax_mount" are kept with
// their decoded mount point and the owner named by their options.
#include "mount/mount_table.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/raii.h"
#include "util/util.h"

namespace {

constexpr const char *MOUNT_TYPE = "fuse.ondrax_mount";

// The next line of f into buf (grown as needed, room in *cap), newline
// included and NUL-terminated; its length, 0 at the end of the file.
size_t read_line(FILE *f, owned_str &buf, size_t *cap)
{
    size_t len = 0;
    int c;
    while ((c = std::getc(f)) != EOF) {
        if (*cap - len < 2) {
            char *bigger = static_cast<char *>(must_realloc(buf.get(), *cap * 2));
            buf.release();
            buf.reset(bigger);
            *cap *= 2;
        }
        buf.get()[len++] = static_cast<char>(c);
        if (c == '\n')
            break;
    }
    buf.get()[len] = '\0';
    return len;
}

} // namespace

mount_list::~mount_list()
{
    for (size_t i = 0; i < count_; ++i)
        std::free(items_[i].mount_point);
    std::free(items_);
}

void mount_list::push(mount_line line)
{
    if (count_ == room_) {
        room_ = room_ ? room_ * 2 : 8;
        items_ = static_cast<mount_line *>(must_realloc(items_, room_ * sizeof *items_));
    }
    items_[count_++] = line;
}

long mount_list::owner_of(const char *mount_point) const
{
    long owner = MOUNT_OWNER_NONE;
    for (size_t i = 0; i < count_; ++i)
        if (!std::strcmp(items_[i].mount_point, mount_point))
            owner = items_[i].owner;
    return owner;
}

int read_ondrax_mounts(const char *mounts_file, mount_list *out)
{
    file_ptr f(std::fopen(mounts_file, "r"));
    if (!f)
        return -1;
    size_t cap = 128;
    owned_str buf(static_cast<char *>(must_alloc(cap)));
    // The newline stays in the buffer, where it belongs to a field that is
    // not used.
    while (size_t len = read_line(f.get(), buf, &cap)) {
        char *line = buf.get(), *end = line + len;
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
        out->push({unescape_mount_field(s1 + 1, s2 - s1 - 1), mount_owner_of_options(opts, opts_len)});
    }
    return 0;
}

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
