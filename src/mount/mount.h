// Mount resolution: which archive an ondrax_mount mount serves, and where an
// archive is mounted, read from /proc/mounts and the daemons' /proc entries.
#pragma once

// 0 when path lies inside a mount of type "fuse.ondrax_mount" whose daemon is
// running; stores three new strings: the archive's absolute path, the mount
// point and the path inside the mount (relative, "" for the mount point).
// -1 otherwise, with nothing stored.
int resolve_in_mount(const char *path, char **archive_path, char **mount_point,
                     char **path_inside);

// 1 and a new string in *mount_point when a running daemon serves the
// archive on a mount that /proc/mounts lists as its own (of its user, where
// the mount names one); 0 when none does; -1 when /proc cannot be listed.
int find_mount_of_archive(const char *archive_path, char **mount_point);
