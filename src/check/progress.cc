// The live progress line: state for the one run, the rate limit and the line's
// text.  The line is drawn as "\r<text>\033[K" and erased as "\r\033[K", so it
// never leaves a line feed behind; it is cut to the terminal width because a
// wrapped line could not be erased by returning to its start.
#include "check/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

using clock_type = std::chrono::steady_clock;

// Redraw at most every 100 ms; read the clock after this many calls or bytes
// since the last reading.
constexpr auto redraw_interval = std::chrono::milliseconds(100);
constexpr unsigned calls_per_clock_check = 32;
constexpr uint64_t bytes_per_clock_check = 256 * 1024;

struct progress_state {
    bool enabled = false;
    bool shown = false; // a line is on the terminal now
    uint64_t size = 0;
    uint64_t offset = 0;
    uint64_t checked_offset = 0; // offset at the last clock reading
    unsigned calls = 0;          // calls since the last clock reading
    clock_type::time_point start;
    clock_type::time_point last_draw;
    char entry[256] = "";
};

progress_state state;

void put_size(char *buf, size_t cap, uint64_t bytes)
{
    static const char *const units[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
    if (bytes < 1000) {
        std::snprintf(buf, cap, "%llu B", static_cast<unsigned long long>(bytes));
        return;
    }
    double v = static_cast<double>(bytes) / 1000;
    size_t u = 0;
    while (v >= 1000 && u + 1 < sizeof units / sizeof units[0]) {
        v /= 1000;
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
    std::fwrite(line, 1, n + 3, stderr);
    state.shown = true;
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
    int n = std::snprintf(text, sizeof text, "%s of %s (%u%%), %.1f MB/s, %s left, ", done_text,
                          size_text, percent, rate / 1e6, eta);
    size_t len = n < 0 ? 0 : static_cast<size_t>(n);
    if (len > sizeof text - 1)
        len = sizeof text - 1;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(entry);
         *p && len + 1 < sizeof text; p++)
        text[len++] = *p < 0x20 || *p == 0x7f ? '?' : static_cast<char>(*p);
    text[len] = '\0';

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
    if (!state.shown)
        return;
    std::fputs("\r\033[K", stderr);
    state.shown = false;
}

void progress_finish()
{
    progress_clear();
    state.enabled = false;
}
