// Process scan: the ondrax_mount daemons of a process tree (/proc or a
// directory that stands for it), each read through one handle on its
// process directory: the first two positional arguments of its command
// line, its working directory and its real uid.
#pragma once

#include "util/raii.h"

// One daemon as its process directory shows it.
struct daemon_entry {
    owned_str archive_arg;  // first positional argument, as written
    owned_str mount_arg;    // second positional argument, as written
    owned_str cwd;          // working directory; "" when its link is hidden
    long uid = -1;          // real uid
};

// 0 and *out filled when process pid (a name in the directory proc_fd) is an
// ondrax_mount daemon with two positional arguments, each shorter than
// PATH_MAX.  -1 with *out untouched when it is not, or when its command
// line or status cannot be read or its working directory is gone (a
// process that ended meanwhile); a working-directory link hidden by
// permissions gives "" instead.
int read_daemon_at(int proc_fd, const char *pid, daemon_entry *out);

// The daemons of a process tree, in the order the directory lists them.
class daemon_scan {
public:
    // false when proc_root cannot be listed.
    bool open(const char *proc_root);
    // true and the next daemon in *out; false when the listing is exhausted.
    bool next(daemon_entry *out);

private:
    dir_ptr dir_;
};
