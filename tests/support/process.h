// Running programs from tests: in the foreground with their output captured,
// or in the background with their output in files.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct run_result {
    int status = -1;      // exit status, or 128 + signal
    std::string out, err; // err: what the terminal got, with err_on_pty
    long max_rss_kb = 0;  // peak resident set of the child
};

struct run_options {
    std::string cwd;         // the child's working directory; "" keeps ours
    long as_limit = 0;       // the child's address-space limit in bytes; 0: none
    std::string out_file;    // standard output goes to this file and is not read back
    bool err_on_pty = false; // standard error (and input) on a pseudo-terminal
};

// Runs argv[0] (searched in PATH unless it holds a slash) with the
// arguments and waits for it.  The status is 127 when it cannot be started.
run_result run(const std::vector<std::string> &argv, const run_options &opt = {});

// The checker under test (ondrax_check) with these arguments, run as run()
// runs it.
run_result run_check(const std::vector<std::string> &args, const run_options &opt = {});

// Starts argv in the background with the working directory cwd (if not
// "") and standard output and error written to the two files (which may be
// one file).  The caller reaps the child; it gets SIGTERM when this process
// dies.
pid_t spawn(const std::vector<std::string> &argv, const std::string &cwd,
            const std::string &out_path, const std::string &err_path);

// In a forked child, once its set-up is done: execs argv[0] (searched in PATH
// unless it holds a slash) with the arguments; exits with 127 when that fails.
[[noreturn]] void exec_program(const std::vector<std::string> &argv);

// Runs this test binary again, in a child, on the one test gtest_filter
// names, with ONDRAX_DISABLE_CPU_FEATURES=disable_value (unset when null) and
// report_var=1 in its environment, and returns the value the child printed
// on a line "engine=<value>" (or what went wrong).  The tests of the engine
// choice use it: the processor's features are read once per process.
std::string child_engine(const char *gtest_filter, const char *report_var,
                         const char *disable_value);

// Whether a program of this name is found in PATH.
bool have(const char *program);

// LeakSanitizer cannot run under ptrace: a sanitizer build's checker that is
// traced gets this environment (other builds ignore it).
inline constexpr const char *UNTRACED_LEAKS = "ASAN_OPTIONS=detect_leaks=0";
