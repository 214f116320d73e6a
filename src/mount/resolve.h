// Mount resolution on a given mount table and process tree: the forms of
// the functions in mount/mount.h that tests and fuzzing feed with crafted
// files, and the search for the archive behind one mount point.
#pragma once

#include "mount/mount.h"

// resolve_in_mount on the table mounts_file and the process tree proc_root:
// the longest "fuse.ondrax_mount" mount that contains path, whose archive is
// found among the daemons its owner runs.
int resolve_in_mount_at(const char *mounts_file, const char *proc_root, const char *path,
                        char **archive_path, char **mount_point, char **path_inside);

// 0 and a new canonical archive path when a daemon that owner accepts
// (MOUNT_OWNER_ANY: every daemon; MOUNT_OWNER_NONE: none; else a real uid)
// serves mount_point; -1 when proc_root cannot be listed or no such daemon
// runs.  The first daemon in listing order wins.
int find_archive_of_mount_at(const char *proc_root, const char *mount_point, long owner,
                             char **archive_path);

// find_mount_of_archive on the table mounts_file and the process tree
// proc_root: a daemon counts only when the mount point it names is listed
// as a "fuse.ondrax_mount" mount whose owner accepts the daemon.
int find_mount_of_archive_at(const char *mounts_file, const char *proc_root,
                             const char *archive_path, char **mount_point);
