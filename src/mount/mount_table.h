// Mount table reading: the "fuse.ondrax_mount" lines of a /proc/mounts style
// table, with each mount's decoded mount point and its owner.
#pragma once

#include <cstddef>

// The owner of a mount, from its user_id= option: a uid (>= 0) when the line
// names one; MOUNT_OWNER_ANY when it carries no user_id option;
// MOUNT_OWNER_NONE when the value is not a plain decimal uid, or the mount is
// not listed at all.
inline constexpr long MOUNT_OWNER_ANY = -1;
inline constexpr long MOUNT_OWNER_NONE = -2;

// A new NUL-terminated string: the n bytes of one table field with every
// backslash followed by three octal digits (within the field) decoded into
// the byte they give, modulo 256; other bytes are copied.
char *unescape_mount_field(const char *bytes, size_t n);

// The owner carried by the fourth field of a table line (the mount options,
// comma-separated, n bytes).
long mount_owner_of_options(const char *options, size_t n);

// One "fuse.ondrax_mount" line: its decoded mount point and its owner.
struct mount_line {
    char *mount_point;
    long owner;
};

// The "fuse.ondrax_mount" lines of a table, in table order; owns the texts.
class mount_list {
public:
    mount_list() = default;
    mount_list(const mount_list &) = delete;
    mount_list &operator=(const mount_list &) = delete;
    ~mount_list();

    size_t count() const { return count_; }
    const mount_line &operator[](size_t i) const { return items_[i]; }
    // Takes ownership of line.mount_point.
    void push(mount_line line);
    // The owner of the mount at mount_point (compared byte for byte): that of
    // the last listed line, since a mount stacked on top is the one a path
    // reaches; MOUNT_OWNER_NONE when no line lists it.
    long owner_of(const char *mount_point) const;

private:
    mount_line *items_ = nullptr;
    size_t count_ = 0, room_ = 0;
};

// 0 and every "fuse.ondrax_mount" line of the table appended to *out; -1 when
// the table cannot be opened.  Exhausted memory ends the process.
int read_ondrax_mounts(const char *mounts_file, mount_list *out);
