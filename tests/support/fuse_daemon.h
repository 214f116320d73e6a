// The FUSE daemons of the tests (the mount daemon ondrax_mount, the
// fault-injecting ondrax_faultfs), run in the background: started, waited
// for until they are up, and stopped by unmounting, also when a test fails.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

// The type of the mount at mount_point ("fuse.ondrax_mount"), or "" when
// nothing is mounted there.
std::string mount_type(const std::string &mount_point);

// One daemon process serving mount_point.  Where FUSE cannot be used (no
// access to /dev/fuse, or the daemon exits with 77) it is not started and
// skip_reason() says why.
class fuse_daemon {
public:
    // Starts argv in cwd with its output in log and waits (up to 10 s) until
    // up(pid) holds; error() tells a daemon that ended or did not come up.
    fuse_daemon(const std::vector<std::string> &argv, const std::string &cwd,
                const std::string &mount_point, const std::string &log,
                const std::function<bool(pid_t)> &up);
    ~fuse_daemon() { stop(); }
    fuse_daemon(const fuse_daemon &) = delete;
    fuse_daemon &operator=(const fuse_daemon &) = delete;

    // Unmounts; the daemon then ends by itself and is reaped.  Signals end
    // one that did not mount or does not end.
    void stop();

    bool ok() const { return ok_; }
    const std::string &skip_reason() const { return skip_; }
    const std::string &error() const { return error_; }

private:
    bool reaped_within(int ticks);

    std::string mount_point_, log_;
    pid_t pid_ = -1;
    bool ok_ = false;
    std::string skip_, error_;
};

// In a test body: skips the test with the reason where the daemon d (a
// fuse_daemon) could not be started for want of FUSE, and fails it where d
// did not come up.
#define REQUIRE_MOUNT(d)                                                                           \
    do {                                                                                           \
        if (!(d).skip_reason().empty())                                                            \
            GTEST_SKIP() << (d).skip_reason();                                                     \
        ASSERT_TRUE((d).ok()) << (d).error();                                                      \
    } while (0)
