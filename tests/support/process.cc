// Running programs from tests.
#include "support/process.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "support/temp_dir.h"

namespace {

// In the child: the rest of its set-up, then exec; never returns.  out_path
// and err_path "" leave that stream as it is.
[[noreturn]] void exec_child(const std::vector<std::string> &argv, const std::string &cwd,
                             const std::string &out_path, const std::string &err_path,
                             long as_limit)
{
    // The setting survives exec, so a program left running by spawn gets SIGTERM when the thread
    // that forked it ends.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    int flags = O_WRONLY | O_CREAT | O_TRUNC;
    if (!out_path.empty()) {
        int fd = open(out_path.c_str(), flags, 0644);
        if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0)
            _exit(126);
    }
    if (!err_path.empty()) {
        // The same file for both streams shares one descriptor, so that
        // neither overwrites the other.
        int fd = err_path == out_path ? STDOUT_FILENO : open(err_path.c_str(), flags, 0644);
        // Stdout has to be redirected before this point, since a shared file is reached through
        // STDOUT_FILENO.
        if (fd < 0 || dup2(fd, STDERR_FILENO) < 0)
            _exit(126);
    }
    if (!cwd.empty() && chdir(cwd.c_str()) != 0)
        _exit(126);
    // In bytes, soft and hard limit alike; 0 keeps the inherited limit.
    if (as_limit) {
        rlimit rl{static_cast<rlim_t>(as_limit), static_cast<rlim_t>(as_limit)};
        if (setrlimit(RLIMIT_AS, &rl) != 0)
            _exit(126);
    }
    exec_program(argv);
}

} // namespace

void exec_program(const std::vector<std::string> &argv)
{
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // Returns only on failure. The child then ends with 127, while a failed set-up step in
    // exec_child ends with 126.
    execvp(args[0], args.data());
    _exit(127);
}

bool have(const char *program)
{
    return run({"sh", "-c", std::string("command -v ") + program}).status == 0;
}

run_result run(const std::vector<std::string> &argv, const run_options &opt)
{
    temp_dir io;
    std::string out_file = opt.out_file.empty() ? io / "out" : opt.out_file;
    // The empty path makes exec_child leave stderr on the terminal.
    std::string err_file = opt.err_on_pty ? "" : io / "err";
    int master = -1;
    // forkpty puts all three standard streams on the terminal; exec_child then moves stdout to
    // out_file, so the master side carries stderr alone.
    pid_t pid = opt.err_on_pty ? forkpty(&master, nullptr, nullptr, nullptr) : fork();
    if (pid < 0)
        std::abort();
    if (pid == 0)
        exec_child(argv, opt.cwd, out_file, err_file, opt.as_limit);

    run_result r;
    if (opt.err_on_pty) {
        // Read until the child's side is closed (EIO on Linux).
        char buf[4096];
        // Reading comes before wait4, as a child that fills the terminal's buffer would block and
        // never exit.
        for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;)
            r.err.append(buf, static_cast<size_t>(n));
        close(master);
    }
    int st = 0;
    rusage ru{};
    // wait4 reports the resource usage along with the status, which gives the peak memory for
    // max_rss_kb.
    if (wait4(pid, &st, 0, &ru) != pid)
        std::abort();
    // A signal death maps as in a shell: SIGKILL (9) gives 137.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.max_rss_kb = ru.ru_maxrss;
    if (opt.out_file.empty())
        r.out = read_file(out_file);
    if (!opt.err_on_pty)
        r.err = read_file(err_file);
    return r;
}

run_result run_check(const std::vector<std::string> &args, const run_options &opt)
{
    std::vector<std::string> argv{ONDRAX_CHECK_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, opt);
}

// Returns right after the fork, so a failed set-up or exec shows only as exit status 126 or 127
// when the caller reaps the pid.
pid_t spawn(const std::vector<std::string> &argv, const std::string &cwd,
            const std::string &out_path, const std::string &err_path)
{
    pid_t pid = fork();
    if (pid < 0)
        std::abort();
    if (pid == 0)
        exec_child(argv, cwd, out_path, err_path, 0);
    return pid;
}

// Runs this same test binary again with the given filter and picks the engine name out of its
// standard output. Failures come back as a message in place of the name.
std::string child_engine(const char *gtest_filter, const char *report_var,
                         const char *disable_value)
{
    char self[4096];
    ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    if (len <= 0)
        return "no /proc/self/exe";
    // readlink adds no terminator; the size passed above keeps one byte free for it.
    self[len] = '\0';
    int fds[2];
    if (pipe(fds) != 0)
        return "no pipe";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        if (disable_value)
            setenv("ONDRAX_DISABLE_CPU_FEATURES", disable_value, 1);
        else
            unsetenv("ONDRAX_DISABLE_CPU_FEATURES");
        setenv(report_var, "1", 1);
        std::string filter = std::string("--gtest_filter=") + gtest_filter;
        execl(self, self, filter.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    // While the parent holds a write end, read would never see end of file.
    close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    size_t at = out.find("engine=");
    if (at == std::string::npos)
        return "child printed no engine";
    // Skips the 7 characters of "engine=" and stops before the newline: "engine=abc\n" at 0 has
    // its newline at 10, so 10 - 0 - 7 = 3 characters remain. Without a newline the length is huge
    // and substr cuts it to the rest of the output.
    return out.substr(at + 7, out.find('\n', at) - at - 7);
}
