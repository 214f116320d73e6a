// The main loop of the tests' FUSE daemons (libfuse3's high-level API):
// mount, serve until the mount is taken away or a signal comes, unmount.
// Header only, as the daemons are built without the other test helpers.
#pragma once

#ifndef FUSE_USE_VERSION
#error "define FUSE_USE_VERSION before including fuse_serve.h"
#endif

#include <fuse.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

// Mounts ops on mnt with args (the program name, then FUSE options), runs
// after_mount, and serves until the mount is taken away or SIGTERM or SIGINT
// arrives; then unmounts.  Returns the daemon's exit status: 0 served, 1 the
// loop failed, 2 no signal handlers, 77 FUSE cannot be used here (said on
// standard error, begun with name).
inline int fuse_serve(const char *name, std::vector<std::string> args,
                      const fuse_operations &ops, const char *mnt,
                      const std::function<void()> &after_mount = {})
{
    std::vector<char *> ptrs;
    for (std::string &a : args)
        ptrs.push_back(a.data());
    fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(ptrs.size()), ptrs.data());
    fuse *f = fuse_new(&fargs, &ops, sizeof ops, nullptr);
    if (!f) {
        std::fprintf(stderr, "%s: cannot set up FUSE\n", name);
        return 77;
    }
    if (fuse_mount(f, mnt) != 0) {
        fuse_destroy(f);
        std::fprintf(stderr, "%s: cannot mount on %s\n", name, mnt);
        return 77;
    }
    if (after_mount)
        after_mount();
    int status = 0;
    if (fuse_set_signal_handlers(fuse_get_session(f)) != 0)
        status = 2;
    else
        status = fuse_loop(f) == 0 ? 0 : 1;
    fuse_remove_signal_handlers(fuse_get_session(f));
    fuse_unmount(f);
    fuse_destroy(f);
    return status;
}
