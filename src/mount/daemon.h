// Mount daemon discovery: which archive the ondrax_mount daemon on a mount
// point serves, and where an archive is mounted, read from the daemons'
// command lines and working directories under /proc.
//
// The *_at variants take the directory that stands for "/proc" so that tests
// can feed a fake process tree; the plain functions use "/proc".
#pragma once

// Owner restriction for find_archive_of_mount_at: a uid (>= 0) accepts only
// daemons whose real uid is that one; MOUNT_OWNER_ANY accepts every daemon;
// MOUNT_OWNER_NONE accepts none (the mount's owner could not be read).
inline constexpr long MOUNT_OWNER_ANY = -1;
inline constexpr long MOUNT_OWNER_NONE = -2;

// 0 when process pid (a decimal string) is an ondrax_mount daemon with two
// positional arguments: stores new strings with the first two positional
// arguments as written and the daemon's working directory ("" when its link
// cannot be read).  -1 otherwise, with nothing stored.
int read_daemon_cmdline_at(const char *proc_root, const char *pid, char **archive_arg,
                           char **mount_arg, char **daemon_cwd);
int read_daemon_cmdline(const char *pid, char **archive_arg, char **mount_arg,
                        char **daemon_cwd);

// 0 and the real uid of process pid in *uid, from its status file; -1 when
// that cannot be read.
int read_process_uid_at(const char *proc_root, const char *pid, long *uid);

// 0 and a new canonical archive path when a daemon accepted by owner_uid
// serves mount_point; -1 when the process list cannot be listed or no such
// daemon runs.  The first accepted daemon in listing order wins.
int find_archive_of_mount_at(const char *proc_root, const char *mount_point, long owner_uid,
                             char **archive_path);

// As find_archive_of_mount_at on "/proc", restricted to the owner (user_id=)
// of the mount at mount_point as "/proc/mounts" lists it.
int find_archive_of_mount(const char *mount_point, char **archive_path);

// 1 and a new canonical mount point when a daemon serves archive_path; 0 when
// none does; -1 when the process list cannot be listed.  Any owner counts:
// the answer only feeds an informative note.
int find_mount_of_archive_at(const char *proc_root, const char *archive_path,
                             char **mount_point);
