// The worker processes of a fleet run: a given number, each checking one
// archive after another, the outputs taken as they come and handed on in
// archive order.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>

// Bytes held for an archive whose turn has not come: in memory up to a
// limit, beyond it in an unlinked temporary file, so that a long report
// costs no memory while it waits.
class held_output {
public:
    explicit held_output(size_t memory_limit) : limit_(memory_limit) {}
    held_output(const held_output &) = delete;
    held_output &operator=(const held_output &) = delete;
    ~held_output();

    void append(const char *bytes, size_t n);
    // Writes every byte held to out, in order, but for the last leave_out.
    void copy_to(FILE *out, size_t leave_out = 0);
    // The last byte held (0 when none).
    char last_byte() const { return last_; }
    // Every byte held, as one text (for the small record).
    std::string text();
    // The first line without its line feed (at most 4096 bytes of it).
    const std::string &first_line() const { return first_line_; }
    bool empty() const { return size_ == 0; }

private:
    size_t limit_;
    size_t size_ = 0;
    char last_ = 0;
    std::string memory_;
    FILE *spill_ = nullptr;
    std::string first_line_;
    bool first_line_done_ = false;
};

// What the process of one archive left.
struct member_result {
    int status = 0;       // its exit status; 2 when its worker died of a signal
    int signal = 0;       // the signal that ended its worker, 0 when none did
    int spawn_errno = 0;  // why no worker could take it, 0 when one did
    held_output out, err, record;
    explicit member_result(size_t limit) : out(limit), err(limit), record(limit) {}
};

// How a fleet runs its members.
struct member_plan {
    size_t count;     // archives, numbered 0 to count - 1
    unsigned jobs;    // worker processes, at least 1
    // Whether archive i needs a process (a path that could not be listed
    // has none: it is handed on with an empty result).
    std::function<bool(size_t i)> needs_process;
    // Runs in a worker for archive i, with standard output and error on
    // the archive's pipes; record is the third.  Returns the exit status.
    std::function<int(size_t i, FILE *record)> body;
    // Takes archive i's result, in order of i.
    std::function<void(size_t i, member_result &result)> deliver;
};

// Runs every member of plan and delivers each result in order.  The process
// must have no threads of its own (the workers are forked without exec).  A
// member that no worker could take is delivered with spawn_errno set.
void run_members(const member_plan &plan);
