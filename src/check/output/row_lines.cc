// A report's lines of the rows, formatted by one thread or by several in
// stretches: row_lines.h.
//
// Formatting ten million rows takes one thread half a second, most of a
// run with threads on tiny entries.  Stretch i goes to thread i mod N; a
// stretch (some thousand rows) is small enough that its buffer stays in the
// core's cache, and its thread formats the next one as soon as this thread
// has written it out.
#include "check/output/row_lines.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// Lines gathered past this are written out (one thread alone).
constexpr size_t WRITE_BYTES = size_t{64} << 10;

// Writes text out, with head before the first text that is not empty.
struct line_writer {
    const std::string &head;
    bool any = false;

    void write(const std::string &text)
    {
        if (text.empty())
            return;
        if (!any && !head.empty())
            std::fwrite(head.data(), 1, head.size(), stdout);
        any = true;
        std::fwrite(text.data(), 1, text.size(), stdout);
    }
};

// The lines of the rows from reader's next one up to row end (not
// included), into text.
void put_stretch(row_reader *reader, uint64_t end, row_put put, const void *context,
                 std::string *text)
{
    while (const check_row *r = reader->next()) {
        put(text, *r, reader->index(), context);
        if (reader->index() + 1 >= end)
            break;
    }
}

void write_alone(const check_rows *rows, row_put put, const void *context, line_writer *out)
{
    row_reader reader(rows);
    std::string text;
    text.reserve(WRITE_BYTES + 4096);
    while (const check_row *r = reader.next()) {
        put(&text, *r, reader.index(), context);
        if (text.size() >= WRITE_BYTES) {
            out->write(text);
            text.clear();
        }
    }
    out->write(text);
}

} // namespace

void write_row_lines(const check_rows *rows, unsigned threads, const std::string &head,
                     row_put put, const void *context)
{
    line_writer out{head};
    if (threads < 2 || rows->marks.empty()) {
        write_alone(rows, put, context, &out);
        return;
    }
    std::vector<row_mark> starts{row_mark{0, 0}};
    starts.insert(starts.end(), rows->marks.begin(), rows->marks.end());
    const size_t count = starts.size();
    struct slot {
        std::string text;
        size_t stretch = SIZE_MAX; // formatted into text, not yet written
    };
    std::vector<slot> slots(threads);
    std::mutex mutex;
    std::condition_variable cv;
    bool quit = false;
    auto format = [&](unsigned id) {
        row_reader reader(rows);
        std::string text;
        for (size_t i = id; i < count; i += threads) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                cv.wait(lock, [&] { return quit || slots[id].stretch == SIZE_MAX; });
                if (quit)
                    return;
                text = std::move(slots[id].text);
            }
            text.clear();
            reader.restart(starts[i]);
            put_stretch(&reader, i + 1 < count ? starts[i + 1].row : row_count(rows), put,
                        context, &text);
            std::lock_guard<std::mutex> lock(mutex);
            slots[id].text = std::move(text);
            slots[id].stretch = i;
            cv.notify_all();
        }
    };
    auto stop = [&](std::vector<std::thread> &started) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            quit = true;
        }
        cv.notify_all();
        for (std::thread &t : started)
            t.join();
    };
    std::vector<std::thread> started;
    try {
        for (unsigned id = 0; id < threads; id++)
            started.emplace_back(format, id);
    } catch (const std::system_error &) {
        stop(started);
        write_alone(rows, put, context, &out);
        return;
    }
    for (size_t i = 0; i < count && !rows->read_errno; i++) {
        slot &s = slots[i % threads];
        std::string text;
        {
            std::unique_lock<std::mutex> lock(mutex);
            cv.wait(lock, [&] { return s.stretch == i; });
            text = std::move(s.text);
        }
        // After a failed read of the stored rows the run is no check, and
        // the rows after the failure are not shown.
        if (!rows->read_errno)
            out.write(text);
        std::lock_guard<std::mutex> lock(mutex);
        s.text = std::move(text);
        s.stretch = SIZE_MAX;
        cv.notify_all();
    }
    stop(started);
}
