// The read rate of --max-rate, shared by every thread that reads the
// archive; the rule is told in rate_limit.cc.  Part of archive_io.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class rate_limiter {
public:
    // Limits reads to max_rate bytes per second (0: no limit), in pieces
    // that are a multiple of align.
    void set(uint64_t max_rate, uint64_t align);

    bool limited() const { return limited_; }

    // The largest read under the limit.
    uint64_t piece() const { return piece_; }

    // Waits for the turn of a read of bytes, and reserves its share; the
    // wait ends early on cancel.  Thread-safe.
    void wait_turn(uint64_t bytes);

    // Makes cancelled() true from now on and ends every wait.
    void cancel();

    bool cancelled() const { return cancelled_.load(); }

private:
    using clock_type = std::chrono::steady_clock;
    bool limited_ = false;
    double pace_ = 0;    // bytes per second
    uint64_t piece_ = 0; // largest read
    std::mutex mutex_;
    std::condition_variable turn_cv_; // a wait for a turn ends early on cancel
    clock_type::time_point next_{};   // the earliest start of the next read
    std::atomic<bool> cancelled_{false};
};
