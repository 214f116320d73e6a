// The processes of a fleet run.
//
// Each archive is checked by a child forked without exec, its standard
// output, standard error and record on three pipes.  The parent reads every
// pipe as data comes, so no child waits on a full pipe while its turn has
// not come; what it holds is bounded: at most 4 x jobs archives are started
// and not yet handed on, and each stream keeps a share of HELD_MEMORY in
// memory and the rest in a temporary file.  A crash or an exhausted memory
// stays in its archive's process.
#include "check/fleet/members.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "util/util.h"

held_output::~held_output()
{
    if (spill_)
        std::fclose(spill_);
}

void held_output::append(const char *bytes, size_t n)
{
    if (!first_line_done_) {
        const char *nl = static_cast<const char *>(std::memchr(bytes, '\n', n));
        size_t take = std::min<size_t>(nl ? static_cast<size_t>(nl - bytes) : n,
                                       4096 - std::min<size_t>(4096, first_line_.size()));
        first_line_.append(bytes, take);
        first_line_done_ = nl != nullptr;
    }
    size_ += n;
    if (!spill_ && memory_.size() + n > limit_) {
        // Without a temporary file the bytes stay in memory.
        spill_ = std::tmpfile();
        if (spill_ && std::fwrite(memory_.data(), 1, memory_.size(), spill_) == memory_.size())
            std::string().swap(memory_);
    }
    if (spill_ && memory_.empty())
        std::fwrite(bytes, 1, n, spill_);
    else
        memory_.append(bytes, n);
}

void held_output::copy_to(FILE *out)
{
    std::fwrite(memory_.data(), 1, memory_.size(), out);
    if (!spill_ || !memory_.empty())
        return;
    std::rewind(spill_);
    char buf[65536];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, spill_)) > 0)
        std::fwrite(buf, 1, got, out);
}

std::string held_output::text()
{
    if (!spill_ || !memory_.empty())
        return memory_;
    std::string all;
    std::rewind(spill_);
    char buf[65536];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, spill_)) > 0)
        all.append(buf, got);
    return all;
}

namespace {

// Memory held for the output of archives that wait for their turn.
constexpr size_t HELD_MEMORY = 16 << 20;

// One started member: its process and the read ends of its pipes (-1 once
// at their end).
struct member {
    size_t index = 0;
    pid_t pid = -1;
    int fds[3] = {-1, -1, -1};
    std::unique_ptr<member_result> result;
    bool done() const { return fds[0] < 0 && fds[1] < 0 && fds[2] < 0 && pid < 0; }
};

// The descriptors a run may hold: the soft limit raised to the hard one.
rlim_t descriptor_limit()
{
    rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return 1024;
    if (rl.rlim_cur < rl.rlim_max) {
        rlimit raised = rl;
        raised.rlim_cur = rl.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            rl = raised;
    }
    return rl.rlim_cur;
}

void close_fd(int *fd)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

// Starts archive m's process.  0, or -1 with errno (nothing left open).
int spawn(const member_plan &plan, member &m, const std::deque<member> &started)
{
    int p[3][2];
    int made = 0;
    for (; made < 3; made++)
        if (pipe2(p[made], O_CLOEXEC) != 0)
            break;
    if (made < 3) {
        int err = errno;
        for (int i = 0; i < made; i++) {
            close(p[i][0]);
            close(p[i][1]);
        }
        errno = err;
        return -1;
    }
    // Buffered bytes of the parent would be written twice.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        for (const member &other : started)
            for (int fd : other.fds)
                if (fd >= 0)
                    close(fd);
        dup2(p[0][1], STDOUT_FILENO);
        dup2(p[1][1], STDERR_FILENO);
        for (int i = 0; i < 3; i++) {
            close(p[i][0]);
            if (i < 2)
                close(p[i][1]);
        }
        std::clearerr(stdout);
        std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
        FILE *record = fdopen(p[2][1], "w");
        if (!record)
            _exit(exit_env);
        int status = plan.body(m.index, record);
        std::fflush(stdout);
        std::fclose(record);
        _exit(status);
    }
    int err = errno;
    for (int i = 0; i < 3; i++) {
        close(p[i][1]);
        if (pid < 0)
            close(p[i][0]);
        else
            m.fds[i] = p[i][0];
    }
    if (pid < 0) {
        errno = err;
        return -1;
    }
    m.pid = pid;
    return 0;
}

// Reaps a member whose pipes are all at their end.
void reap(member &m)
{
    int ws = 0;
    while (waitpid(m.pid, &ws, 0) < 0 && errno == EINTR) {
    }
    m.pid = -1;
    if (WIFEXITED(ws)) {
        m.result->status = WEXITSTATUS(ws);
    } else {
        m.result->status = exit_env;
        m.result->signal = WIFSIGNALED(ws) ? WTERMSIG(ws) : SIGKILL;
    }
}

} // namespace

void run_members(const member_plan &plan)
{
    const size_t jobs = std::max<size_t>(
        1, std::min<size_t>(plan.jobs, (descriptor_limit() - 32) / 3));
    const size_t window = 4 * jobs;
    const size_t share = std::clamp<size_t>(HELD_MEMORY / (3 * window), 4096, 1 << 20);
    std::deque<member> started; // archives started and not yet handed on, in order
    size_t next = 0, running = 0;
    bool spawn_blocked = false; // a start failed: wait for a process to end first
    std::vector<pollfd> polled;
    std::vector<std::pair<member *, int>> owners;
    while (next < plan.count || !started.empty()) {
        while (next < plan.count && started.size() < window && running < jobs &&
               !spawn_blocked) {
            started.emplace_back();
            member &m = started.back();
            m.index = next++;
            m.result = std::make_unique<member_result>(share);
            if (!plan.needs_process(m.index))
                continue;
            if (spawn(plan, m, started) == 0) {
                running++;
            } else if (running > 0) {
                // Try again once a process has ended.
                started.pop_back();
                next--;
                spawn_blocked = true;
            } else {
                m.result->spawn_errno = errno;
                m.result->status = exit_env;
            }
        }
        while (!started.empty() && started.front().done()) {
            plan.deliver(started.front().index, *started.front().result);
            started.pop_front();
        }
        if (running == 0)
            continue;
        polled.clear();
        owners.clear();
        for (member &m : started)
            for (int s = 0; s < 3; s++)
                if (m.fds[s] >= 0) {
                    polled.push_back({m.fds[s], POLLIN, 0});
                    owners.emplace_back(&m, s);
                }
        if (poll(polled.data(), polled.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            out_of_memory(); // poll fails only for want of memory here
        }
        char buf[65536];
        for (size_t i = 0; i < polled.size(); i++) {
            if (!polled[i].revents)
                continue;
            member &m = *owners[i].first;
            int s = owners[i].second;
            ssize_t got = read(m.fds[s], buf, sizeof buf);
            if (got < 0 && errno == EINTR)
                continue;
            if (got > 0) {
                held_output &h = s == 0 ? m.result->out : s == 1 ? m.result->err : m.result->record;
                h.append(buf, static_cast<size_t>(got));
                continue;
            }
            close_fd(&m.fds[s]);
            if (m.fds[0] < 0 && m.fds[1] < 0 && m.fds[2] < 0) {
                reap(m);
                running--;
                spawn_blocked = false;
            }
        }
    }
}
