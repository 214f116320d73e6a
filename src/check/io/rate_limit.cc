// The read rate of --max-rate.
//
// Rate: reads are spaced so that no second holds more than the limit.  Each
// read is at most a piece of limit/32 bytes, and read k + 1 starts no earlier
// than len(k)/pace after read k, with pace = limit - piece: the reads that
// start within any one second then hold less than pace + piece bytes.
#include "check/io/rate_limit.h"

#include <algorithm>

void rate_limiter::set(uint64_t max_rate, uint64_t align)
{
    if (max_rate == 0)
        return;
    limited_ = true;
    piece_ = std::max<uint64_t>(1, max_rate / 32);
    piece_ = (piece_ + align - 1) / align * align;
    const double rate = static_cast<double>(max_rate);
    pace_ = std::max(rate - static_cast<double>(piece_), rate / 2);
}

void rate_limiter::wait_turn(uint64_t bytes)
{
    std::unique_lock<std::mutex> lock(mutex_);
    clock_type::time_point at = std::max(clock_type::now(), next_);
    next_ = at + std::chrono::duration_cast<clock_type::duration>(
                     std::chrono::duration<double>(static_cast<double>(bytes) / pace_));
    turn_cv_.wait_until(lock, at, [this] { return cancelled_.load(); });
}

void rate_limiter::cancel()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled_ = true;
    }
    turn_cv_.notify_all();
}
