// Mount table lookup: the ondrax_mount mounts listed in a /proc/mounts style
// table, the mount that contains a path, and the owner of a mount.
//
// The *_at variants take the table file and the directory that stands for
// "/proc" so that tests can feed crafted tables and a fake process tree.
#pragma once

#include <cstddef>

#include "mount/daemon.h"

// A new NUL-terminated string: the n bytes of one table field with every
// backslash followed by three octal digits (within the field) decoded into
// the byte they give, modulo 256; other bytes are copied.
char *unescape_mount_field(const char *bytes, size_t n);

// The owner restriction carried by the fourth field of a table line (the
// mount options, comma-separated, up to the next space or the line's end):
// the uid of "user_id=<uid>", MOUNT_OWNER_ANY when there is no user_id
// option, MOUNT_OWNER_NONE when its value is not a plain decimal uid.
long mount_owner_of_options(const char *options, size_t n);

// The owner (as above) of the last listed "fuse.ondrax_mount" line whose
// decoded mount point equals mount_point or its canonical form;
// MOUNT_OWNER_NONE when the table cannot be read or lists no such mount.
long mount_owner_at(const char *mounts_file, const char *mount_point);

// resolve_in_mount on a given table and process tree: the longest
// "fuse.ondrax_mount" mount that contains path, whose archive is found among
// the daemons run by the mount's owner.  Same results as resolve_in_mount.
int resolve_in_mount_at(const char *mounts_file, const char *proc_root, const char *path,
                        char **archive_path, char **mount_point, char **path_inside);
