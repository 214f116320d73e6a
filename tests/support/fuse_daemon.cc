// The tests' FUSE daemons in the background.
#include "support/fuse_daemon.h"

#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "support/process.h"
#include "support/temp_dir.h"

namespace {

// The mount point as /proc/mounts writes it.
std::string escaped(const std::string &path)
{
    std::string e;
    for (char c : path) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\%03o", static_cast<unsigned char>(c));
            e += buf;
        } else {
            e += c;
        }
    }
    return e;
}

} // namespace

std::string mount_type(const std::string &mount_point)
{
    std::ifstream in("/proc/mounts");
    std::string src, mp, type, rest, found;
    while (in >> src >> mp >> type && std::getline(in, rest))
        if (mp == escaped(mount_point))
            found = type;
    return found;
}

fuse_daemon::fuse_daemon(const std::vector<std::string> &argv, const std::string &cwd,
                         const std::string &mount_point, const std::string &log,
                         const std::function<bool(pid_t)> &up)
    : mount_point_(mount_point), log_(log)
{
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
        skip_ = "FUSE not usable: /dev/fuse: " + std::string(std::strerror(errno));
        return;
    }
    pid_ = spawn(argv, cwd, log_, log_);
    for (int i = 0; i < 1000; ++i) {
        int st;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            pid_ = -1;
            if (WIFEXITED(st) && WEXITSTATUS(st) == 77)
                skip_ = "FUSE mount not permitted: " + read_file(log_);
            else
                error_ = "daemon exited early: " + read_file(log_);
            return;
        }
        if (up(pid_)) {
            ok_ = true;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    error_ = "daemon did not come up: " + read_file(log_);
}

void fuse_daemon::stop()
{
    // Unmounting ends the daemon's loop and it exits by itself; the signals
    // cover daemons that did not mount or do not exit.  The daemon gets time
    // first, as a signal during its exit (say, while a sanitizer's leak
    // check runs) would leave helper processes behind.
    bool unmounted = false;
    if (!mount_type(mount_point_).empty()) {
        if (umount2(mount_point_.c_str(), 0) != 0)
            umount2(mount_point_.c_str(), MNT_DETACH);
        unmounted = true;
    }
    if (pid_ > 0) {
        if (!(unmounted && reaped_within(500))) {
            kill(pid_, SIGTERM);
            if (!reaped_within(500)) {
                kill(pid_, SIGKILL);
                int st;
                waitpid(pid_, &st, 0);
            }
        }
        pid_ = -1;
    }
    if (!mount_type(mount_point_).empty())
        umount2(mount_point_.c_str(), MNT_DETACH);
}

// Waits up to ticks * 10 ms for the daemon to end; true when reaped.
bool fuse_daemon::reaped_within(int ticks)
{
    for (int i = 0; i < ticks; ++i) {
        int st;
        if (waitpid(pid_, &st, WNOHANG) == pid_)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}
