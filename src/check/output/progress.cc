// The live progress line: state for the one run, the rate limit and the line's
// text.  The line is drawn as "\r<text>\033[K" and erased as "\r\033[K", so it
// never leaves a line feed behind; it is cut to the terminal width because a
// wrapped line could not be erased by returning to its start.  While the line
// is enabled, SIGINT and SIGTERM erase it before they end the process.
#include "check/output/progress.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "check/output/terminal.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Redraw at most every 100 ms; read the clock after this many calls or bytes
// since the last reading.
constexpr auto redraw_interval = std::chrono::milliseconds(100);
constexpr unsigned calls_per_clock_check = 32;
constexpr uint64_t bytes_per_clock_check = 256 * 1024;

struct progress_state {
    bool enabled = false;
    uint64_t size = 0;
    uint64_t offset = 0;
    uint64_t checked_offset = 0; // offset at the last clock reading
    unsigned calls = 0;          // calls since the last clock reading
    clock_type::time_point start;
    clock_type::time_point last_draw;
    char entry[256] = "";
};

progress_state state;

// A line is (or may be, while being drawn) on the terminal now.  Apart from
// the prepared erase sequence, it is all that the signal handler reads.
volatile sig_atomic_t line_shown = 0;
const char erase_sequence[] = "\r\033[K";

// SIGINT and SIGTERM as they were before progress_start took them over.
constexpr int erased_signals[] = {SIGINT, SIGTERM};
struct sigaction saved_actions[2];
bool handlers_installed = false;

// Erases the line, then ends the process by the same signal: SA_RESETHAND
// has restored the default action, and the signal, blocked while the
// handler runs, is delivered again as soon as it returns.  Only
// async-signal-safe calls.
extern "C" void erase_and_die(int sig)
{
    if (line_shown) {
        ssize_t n = write(STDERR_FILENO, erase_sequence, sizeof erase_sequence - 1);
        (void)n; // nothing to do about a failed write: the process is ending
    }
    raise(sig);
}

void install_handlers()
{
    struct sigaction sa {};
    sa.sa_handler = erase_and_die;
    sa.sa_flags = SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int sig : erased_signals)
        sigaddset(&sa.sa_mask, sig);
    for (size_t i = 0; i < 2; i++) {
        sigaction(erased_signals[i], nullptr, &saved_actions[i]);
        // A signal the caller ignores (a background job) stays ignored.
        if (saved_actions[i].sa_handler != SIG_IGN)
            sigaction(erased_signals[i], &sa, nullptr);
    }
    handlers_installed = true;
}

void restore_handlers()
{
    if (!handlers_installed)
        return;
    for (size_t i = 0; i < 2; i++)
        sigaction(erased_signals[i], &saved_actions[i], nullptr);
    handlers_installed = false;
}

void put_size(char *buf, size_t cap, uint64_t bytes)
{
    // Powers of 1024, as --max-rate counts them.
    static const char *const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024) {
        std::snprintf(buf, cap, "%llu B", static_cast<unsigned long long>(bytes));
        return;
    }
    double v = static_cast<double>(bytes) / 1024;
    size_t u = 0;
    while (v >= 1024 && u + 1 < sizeof units / sizeof units[0]) {
        v /= 1024;
        u++;
    }
    std::snprintf(buf, cap, "%.1f %s", v, units[u]);
}

void put_eta(char *buf, size_t cap, double seconds)
{
    if (!(seconds >= 0) || seconds > 359999) {
        std::snprintf(buf, cap, "--:--");
        return;
    }
    unsigned long s = static_cast<unsigned long>(seconds + 0.5);
    if (s >= 3600)
        std::snprintf(buf, cap, "%lu:%02lu:%02lu", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(buf, cap, "%lu:%02lu", s / 60, s % 60);
}

int terminal_width()
{
    struct winsize ws;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col;
    return 80;
}

void draw(clock_type::time_point now)
{
    char line[512];
    line[0] = '\r';
    double seconds = std::chrono::duration<double>(now - state.start).count();
    progress_format(line + 1, sizeof line - 4, state.offset, state.size, seconds, state.entry,
                    terminal_width());
    size_t n = std::strlen(line);
    std::memcpy(line + n, "\033[K", 3);
    line_shown = 1; // before the write: a signal in its midst erases the part shown
    std::fwrite(line, 1, n + 3, stderr);
    state.last_draw = now;
}

} // namespace

void progress_format(char *buf, size_t cap, uint64_t done, uint64_t size, double seconds,
                     const char *entry, int width)
{
    char done_text[32], size_text[32], eta[32];
    put_size(done_text, sizeof done_text, done);
    put_size(size_text, sizeof size_text, size);
    uint64_t shown_done = done < size ? done : size;
    unsigned percent = size ? static_cast<unsigned>(static_cast<double>(shown_done) * 100 /
                                                    static_cast<double>(size))
                            : 0;
    double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0; // bytes per second
    put_eta(eta, sizeof eta, rate > 0 ? static_cast<double>(size - shown_done) / rate : -1);

    char text[512];
    int n = std::snprintf(text, sizeof text, "%s of %s (%u%%), %.1f MiB/s, %s left, ", done_text,
                          size_text, percent, rate / 1048576, eta);
    size_t len = n < 0 ? 0 : static_cast<size_t>(n);
    if (len > sizeof text - 1)
        len = sizeof text - 1;
    size_t name_start = len;
    for (const char *p = entry; *p && len + 1 < sizeof text; p++)
        text[len++] = *p;
    text[len] = '\0';
    mask_for_terminal(text + name_start, len - name_start);

    // Leave the terminal's last column free: writing into it would wrap on
    // some terminals.  Cut at a UTF-8 character boundary.
    size_t limit = width > 1 ? static_cast<size_t>(width - 1) : 0;
    if (cap > 0 && limit > cap - 1)
        limit = cap - 1;
    if (len > limit) {
        len = limit;
        while (len > 0 && (static_cast<unsigned char>(text[len]) & 0xc0) == 0x80)
            len--;
    }
    if (cap > 0) {
        std::memcpy(buf, text, len);
        buf[len] = '\0';
    }
}

void progress_start(uint64_t archive_size, bool requested)
{
    state = progress_state{};
    state.enabled = requested && isatty(STDERR_FILENO);
    if (!state.enabled)
        return;
    install_handlers();
    state.size = archive_size;
    state.start = clock_type::now();
    draw(state.start);
}

void progress_entry(const char *name)
{
    if (!state.enabled)
        return;
    size_t n = std::strlen(name);
    if (n >= sizeof state.entry) {
        n = sizeof state.entry - 1;
        while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xc0) == 0x80)
            n--;
    }
    std::memcpy(state.entry, name, n);
    state.entry[n] = '\0';
}

void progress_position(uint64_t offset)
{
    if (!state.enabled)
        return;
    state.offset = offset;
    // The clock is read only now and then; offset - checked_offset wraps
    // harmlessly to a large value if the offset ever goes backwards.
    if (++state.calls < calls_per_clock_check &&
        offset - state.checked_offset < bytes_per_clock_check)
        return;
    state.calls = 0;
    state.checked_offset = offset;
    clock_type::time_point now = clock_type::now();
    if (now - state.last_draw >= redraw_interval)
        draw(now);
}

void progress_clear()
{
    if (!line_shown)
        return;
    std::fputs(erase_sequence, stderr);
    line_shown = 0;
}

void progress_finish()
{
    progress_clear();
    restore_handlers();
    state.enabled = false;
}
