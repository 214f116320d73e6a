// The processes of a fleet run.
//
// jobs worker processes, forked without exec, check the archives one after
// another: for each, the parent makes three pipes (standard output, standard
// error, record) and hands their write ends to an idle worker over its
// socket (SCM_RIGHTS); the worker puts them in place, runs the check, closes
// them and answers with the exit status.  A fork for every archive would
// cost each a fresh fault of every page it touches; a worker keeps its
// pages, and the codec's tables, from one archive to the next.  A worker
// that dies (a crash, an exhausted memory) takes only its archive with it,
// whose pipes then end, and another is started for the archives after it.
//
// The parent reads every pipe as data comes, so no worker waits on a full
// pipe while its archive's turn has not come; what it holds is bounded: at
// most 4 x jobs archives are started and not yet handed on, and each stream
// keeps a share of HELD_MEMORY in memory and the rest in a temporary file.
#include "check/fleet/members.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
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
    if (n > 0)
        last_ = bytes[n - 1];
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

void held_output::copy_to(FILE *out, size_t leave_out)
{
    size_t left = size_ - std::min(size_, leave_out);
    if (!spill_ || !memory_.empty()) {
        std::fwrite(memory_.data(), 1, std::min(left, memory_.size()), out);
        return;
    }
    std::rewind(spill_);
    char buf[65536];
    size_t got;
    while (left > 0 && (got = std::fread(buf, 1, std::min(left, sizeof buf), spill_)) > 0) {
        std::fwrite(buf, 1, got, out);
        left -= got;
    }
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

// One started archive: the read ends of its pipes (-1 once at their end)
// and its worker until the worker answered.
struct member {
    size_t index = 0;
    int fds[3] = {-1, -1, -1};
    int worker = -1; // index into the workers, -1 once answered
    std::unique_ptr<member_result> result;
    bool done() const { return fds[0] < 0 && fds[1] < 0 && fds[2] < 0 && worker < 0; }
};

struct worker {
    pid_t pid = -1;   // -1: none running in this slot
    int sock = -1;    // the parent's end of its socket
    member *busy = nullptr;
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

// The request of one archive: its index and the three write ends.
struct request {
    size_t index;
};

// Receives a request into *index and fds; false at the parent's end.
bool receive(int sock, size_t *index, int fds[3])
{
    request req;
    iovec iov{&req, sizeof req};
    alignas(cmsghdr) char control[CMSG_SPACE(3 * sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t got;
    while ((got = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    cmsghdr *c = got == static_cast<ssize_t>(sizeof req) ? CMSG_FIRSTHDR(&msg) : nullptr;
    if (!c || c->cmsg_type != SCM_RIGHTS || c->cmsg_len != CMSG_LEN(3 * sizeof(int)))
        return false;
    std::memcpy(fds, CMSG_DATA(c), 3 * sizeof(int));
    *index = req.index;
    return true;
}

// 0 when the request went to the worker.
int send_request(int sock, size_t index, const int fds[3])
{
    request req{index};
    iovec iov{&req, sizeof req};
    alignas(cmsghdr) char control[CMSG_SPACE(3 * sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(3 * sizeof(int));
    std::memcpy(CMSG_DATA(c), fds, 3 * sizeof(int));
    ssize_t sent;
    while ((sent = sendmsg(sock, &msg, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    return sent == static_cast<ssize_t>(sizeof req) ? 0 : -1;
}

// The worker's life: one archive for each request, until the parent closes
// the socket.
[[noreturn]] void worker_loop(const member_plan &plan, int sock)
{
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    size_t index;
    int fds[3];
    while (receive(sock, &index, fds)) {
        dup2(fds[0], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        close(fds[0]);
        close(fds[1]);
        std::clearerr(stdout);
        FILE *record = fdopen(fds[2], "w");
        int status = record ? plan.body(index, record) : exit_env;
        std::fflush(stdout);
        if (record)
            std::fclose(record);
        else
            close(fds[2]);
        // The archive's pipes end here; the next archive brings its own.
        dup2(null_fd, STDOUT_FILENO);
        dup2(null_fd, STDERR_FILENO);
        std::clearerr(stdout);
        while (send(sock, &status, sizeof status, MSG_NOSIGNAL) < 0 && errno == EINTR) {
        }
    }
    _exit(exit_ok);
}

// Starts the worker of slot w.  0, or -1 with errno.
int start_worker(const member_plan &plan, std::vector<worker> &workers, size_t w,
                 const std::deque<member> &started)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
        return -1;
    // Buffered bytes of the parent would be written twice.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        close(sv[0]);
        for (const worker &other : workers)
            if (other.sock >= 0)
                close(other.sock);
        for (const member &m : started)
            for (int fd : m.fds)
                if (fd >= 0)
                    close(fd);
        std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
        worker_loop(plan, sv[1]);
    }
    int err = errno;
    close(sv[1]);
    if (pid < 0) {
        close(sv[0]);
        errno = err;
        return -1;
    }
    workers[w].pid = pid;
    workers[w].sock = sv[0];
    return 0;
}

// Hands archive m to worker w.  0, or -1 with errno (nothing left open).
int hand_over(worker &w, member &m)
{
    int p[3][2];
    int made = 0;
    for (; made < 3; made++)
        if (pipe2(p[made], O_CLOEXEC) != 0)
            break;
    int err = errno;
    int ends[3];
    for (int i = 0; i < made; i++)
        ends[i] = p[i][1];
    bool sent = made == 3 && send_request(w.sock, m.index, ends) == 0;
    if (made == 3 && !sent)
        err = errno;
    for (int i = 0; i < made; i++) {
        close(p[i][1]);
        if (sent)
            m.fds[i] = p[i][0];
        else
            close(p[i][0]);
    }
    if (!sent) {
        errno = err;
        return -1;
    }
    w.busy = &m;
    return 0;
}

// The end of worker w, which closed its socket: its archive, if any, ends
// with the worker's own status, or as killed by its signal.
void lose_worker(worker &w)
{
    // A worker still alive ends at the end of its socket.
    close_fd(&w.sock);
    int ws = 0;
    while (waitpid(w.pid, &ws, 0) < 0 && errno == EINTR) {
    }
    if (member *m = w.busy) {
        if (WIFEXITED(ws)) {
            m->result->status = WEXITSTATUS(ws);
        } else {
            m->result->status = exit_env;
            m->result->signal = WIFSIGNALED(ws) ? WTERMSIG(ws) : SIGKILL;
        }
        m->worker = -1;
    }
    w.pid = -1;
    w.busy = nullptr;
}

// Reads worker w's answer: the exit status of its archive.
void read_answer(worker &w)
{
    int status;
    ssize_t got;
    while ((got = recv(w.sock, &status, sizeof status, 0)) < 0 && errno == EINTR) {
    }
    if (got != static_cast<ssize_t>(sizeof status)) {
        lose_worker(w);
        return;
    }
    if (member *m = w.busy) {
        m->result->status = status;
        m->worker = -1;
    }
    w.busy = nullptr;
}

} // namespace

void run_members(const member_plan &plan)
{
    // Four descriptors for each worker at work, and some for the run.
    const size_t jobs = std::max<size_t>(
        1, std::min<size_t>(plan.jobs, (descriptor_limit() - 32) / 4));
    const size_t window = 4 * jobs;
    const size_t share = std::clamp<size_t>(HELD_MEMORY / (3 * window), 4096, 1 << 20);
    std::vector<worker> workers(jobs);
    std::deque<member> started; // archives started and not yet handed on, in order
    size_t next = 0;
    std::vector<pollfd> polled;
    std::vector<std::pair<member *, int>> owners; // stream s of member, or a worker (s = -1 - w)
    while (next < plan.count || !started.empty()) {
        while (next < plan.count && started.size() < window) {
            size_t w = 0;
            if (plan.needs_process(next)) {
                while (w < jobs && workers[w].pid >= 0 && workers[w].busy)
                    w++;
                if (w == jobs)
                    break; // every worker at work
            }
            started.emplace_back();
            member &m = started.back();
            m.index = next++;
            m.result = std::make_unique<member_result>(share);
            if (!plan.needs_process(m.index))
                continue;
            // A worker that cannot take the request is replaced, once.
            int err = 0;
            bool taken = false;
            for (int attempt = 0; attempt < 2 && !taken; attempt++) {
                if (workers[w].pid < 0 && start_worker(plan, workers, w, started) != 0) {
                    err = errno;
                    break;
                }
                taken = hand_over(workers[w], m) == 0;
                if (!taken) {
                    err = errno;
                    lose_worker(workers[w]);
                }
            }
            if (taken) {
                m.worker = static_cast<int>(w);
                continue;
            }
            bool others = std::any_of(workers.begin(), workers.end(),
                                      [](const worker &o) { return o.busy != nullptr; });
            if (others) {
                // Try again once another worker has answered.
                started.pop_back();
                next--;
                break;
            }
            m.result->spawn_errno = err;
            m.result->status = exit_env;
        }
        while (!started.empty() && started.front().done()) {
            plan.deliver(started.front().index, *started.front().result);
            started.pop_front();
        }
        polled.clear();
        owners.clear();
        for (member &m : started)
            for (int s = 0; s < 3; s++)
                if (m.fds[s] >= 0) {
                    polled.push_back({m.fds[s], POLLIN, 0});
                    owners.emplace_back(&m, s);
                }
        for (size_t w = 0; w < jobs; w++)
            if (workers[w].busy) {
                polled.push_back({workers[w].sock, POLLIN, 0});
                owners.emplace_back(nullptr, -1 - static_cast<int>(w));
            }
        if (polled.empty())
            continue;
        if (poll(polled.data(), polled.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            out_of_memory(); // poll fails only for want of memory here
        }
        char buf[65536];
        for (size_t i = 0; i < polled.size(); i++) {
            if (!polled[i].revents)
                continue;
            int s = owners[i].second;
            if (s < 0) {
                read_answer(workers[static_cast<size_t>(-1 - s)]);
                continue;
            }
            member &m = *owners[i].first;
            ssize_t got = read(m.fds[s], buf, sizeof buf);
            if (got < 0 && errno == EINTR)
                continue;
            if (got > 0) {
                held_output &h = s == 0 ? m.result->out : s == 1 ? m.result->err : m.result->record;
                h.append(buf, static_cast<size_t>(got));
                continue;
            }
            close_fd(&m.fds[s]);
        }
    }
    // The workers end at the end of their sockets.
    for (worker &w : workers)
        if (w.pid >= 0) {
            close_fd(&w.sock);
            int ws;
            while (waitpid(w.pid, &ws, 0) < 0 && errno == EINTR) {
            }
        }
}
