// The rows as compact records, in a batch in memory and spilled to an
// unlinked temporary file.
//
// A record is one flags byte, then unsigned LEB128 numbers, then the path
// with its terminating 0 (so that a row read back can point at it):
//   flags: bits 0-2 the status (an index into row_statuses), bit 3
//          measured, bit 4 read_checked, bit 5 codeword figures, bit 6
//          failed codewords
//   poly, t, stored_bits
//   measured: corrected (the BER is recomputed from it, bit for bit)
//   figures: worst_codeword, codewords, at_risk, then t + 1 histogram counts
//   failed: failed_codewords, first_failed_offset
//   path, 0
#include "check/walk/row_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "util/util.h"

namespace {

const char *const row_statuses[] = {"no-ecc", "uncorrectable", "clean", "correctable",
                                    "unreadable"};
constexpr unsigned STATUS_COUNT = sizeof row_statuses / sizeof row_statuses[0];

enum : unsigned char {
    REC_MEASURED = 1 << 3,
    REC_READ_CHECKED = 1 << 4,
    REC_FIGURES = 1 << 5,
    REC_FAILED = 1 << 6,
};

// The most bytes a record takes besides its path: the flags and 41 numbers
// of at most 10 bytes each.
constexpr size_t RECORD_FIXED_MAX = 1 + 10 * (3 + 1 + 3 + (BCH_MAX_T + 1) + 2);

unsigned char *put_u64(unsigned char *p, uint64_t v)
{
    while (v >= 0x80) {
        *p++ = static_cast<unsigned char>(v | 0x80);
        v >>= 7;
    }
    *p++ = static_cast<unsigned char>(v);
    return p;
}

// Reads one number at *p, not past end; false when the record is cut short.
bool get_u64(const unsigned char **p, const unsigned char *end, uint64_t *v)
{
    uint64_t r = 0;
    for (unsigned shift = 0; *p < end && shift < 64; shift += 7) {
        unsigned char b = *(*p)++;
        r |= static_cast<uint64_t>(b & 0x7f) << shift;
        if (!(b & 0x80)) {
            *v = r;
            return true;
        }
    }
    return false;
}

unsigned status_index(const char *status)
{
    // The first letter rules out all but one or two: one strcmp per row.
    for (unsigned i = 0; i < STATUS_COUNT; i++)
        if (status[0] == row_statuses[i][0] && std::strcmp(status, row_statuses[i]) == 0)
            return i;
    std::abort(); // every status the walk gives is in the table
}

// Makes room for need bytes in the batch.
void reserve_batch(check_rows *rows, size_t need)
{
    if (need <= rows->batch_cap)
        return;
    size_t cap = rows->batch_cap ? 2 * rows->batch_cap : 4096;
    while (cap < need)
        cap *= 2;
    if (rows->apart) {
        void *grown = std::realloc(rows->batch, cap);
        if (!grown)
            throw std::bad_alloc();
        rows->batch = static_cast<unsigned char *>(grown);
    } else {
        rows->batch = static_cast<unsigned char *>(must_realloc(rows->batch, cap));
    }
    rows->batch_cap = cap;
}

// The record of row at the end of the batch.
void encode_row(check_rows *rows, const check_row &row)
{
    size_t path_len = std::strlen(row.path) + 1;
    reserve_batch(rows, rows->batch_len + RECORD_FIXED_MAX + path_len);
    unsigned char *p = rows->batch + rows->batch_len;
    unsigned char flags = static_cast<unsigned char>(status_index(row.status));
    if (row.measured)
        flags |= REC_MEASURED;
    if (row.read_checked)
        flags |= REC_READ_CHECKED;
    if (row.codeword_hist)
        flags |= REC_FIGURES;
    if (row.failed_codewords)
        flags |= REC_FAILED;
    *p++ = flags;
    p = put_u64(p, row.poly);
    p = put_u64(p, static_cast<uint64_t>(row.t));
    p = put_u64(p, row.stored_bits);
    if (row.measured)
        p = put_u64(p, static_cast<uint64_t>(row.corrected));
    if (row.codeword_hist) {
        p = put_u64(p, row.worst_codeword);
        p = put_u64(p, row.codewords);
        p = put_u64(p, row.at_risk);
        for (int k = 0; k <= row.t; k++)
            p = put_u64(p, row.codeword_hist[k]);
    }
    if (row.failed_codewords) {
        p = put_u64(p, row.failed_codewords);
        p = put_u64(p, row.first_failed_offset);
    }
    std::memcpy(p, row.path, path_len);
    p += path_len;
    rows->batch_len = static_cast<size_t>(p - rows->batch);
}

// Reads the record at *p (not past end) into row, its path pointing into the
// record and its histogram into hist; false when the record is cut short.
bool decode_row(const unsigned char **p, const unsigned char *end, check_row *row,
                uint64_t *hist)
{
    const unsigned char *q = *p;
    if (q >= end)
        return false;
    unsigned char flags = *q++;
    check_row r{};
    uint64_t v;
    r.status = row_statuses[(flags & 7) < STATUS_COUNT ? flags & 7 : 0];
    r.measured = (flags & REC_MEASURED) != 0;
    r.read_checked = (flags & REC_READ_CHECKED) != 0;
    r.corrected = -1;
    if (!get_u64(&q, end, &v))
        return false;
    r.poly = static_cast<uint16_t>(v);
    if (!get_u64(&q, end, &v))
        return false;
    r.t = static_cast<int>(v);
    if (!get_u64(&q, end, &r.stored_bits))
        return false;
    if (r.measured) {
        if (!get_u64(&q, end, &v))
            return false;
        r.corrected = static_cast<int64_t>(v);
        r.ber = static_cast<double>(r.corrected) / static_cast<double>(r.stored_bits);
    }
    if (flags & REC_FIGURES) {
        if (!get_u64(&q, end, &v))
            return false;
        r.worst_codeword = static_cast<uint32_t>(v);
        if (!get_u64(&q, end, &r.codewords) || !get_u64(&q, end, &r.at_risk))
            return false;
        for (int k = 0; k <= r.t && k <= BCH_MAX_T; k++)
            if (!get_u64(&q, end, &hist[k]))
                return false;
        r.codeword_hist = hist;
    }
    if (flags & REC_FAILED)
        if (!get_u64(&q, end, &r.failed_codewords) || !get_u64(&q, end, &r.first_failed_offset))
            return false;
    const void *nul = std::memchr(q, 0, static_cast<size_t>(end - q));
    if (!nul)
        return false;
    r.path = reinterpret_cast<char *>(const_cast<unsigned char *>(q));
    *p = static_cast<const unsigned char *>(nul) + 1;
    *row = r;
    return true;
}

// An unlinked temporary file for the records, or -1: O_TMPFILE where the
// file system has it, else a named file unlinked at once.
int open_spill_file()
{
    const char *dirs[] = {std::getenv("TMPDIR"), "/tmp"};
    for (const char *dir : dirs) {
        if (!dir || !*dir)
            continue;
        int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC | O_EXCL, 0600);
        if (fd >= 0)
            return fd;
        std::string name = std::string(dir) + "/.ondrax_check_rows.XXXXXX";
        fd = mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0) {
            unlink(name.c_str());
            return fd;
        }
    }
    return -1;
}

// Writes all of data at offset; false on any failure (a full disk).
bool write_all(int fd, const unsigned char *data, size_t len, uint64_t offset)
{
    while (len > 0) {
        ssize_t n = pwrite(fd, data, len, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        len -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

// Moves the batch to the temporary file.  Where none can be made, or the
// write fails, the batch stays, and from then on every record stays in
// memory; the file keeps the whole records written before.
void spill(check_rows *rows)
{
    if (rows->spill_fd < 0) {
        rows->spill_fd = open_spill_file();
        if (rows->spill_fd < 0) {
            rows->spill_unusable = true;
            return;
        }
    }
    if (!write_all(rows->spill_fd, rows->batch, rows->batch_len, rows->spilled_bytes)) {
        rows->spill_unusable = true;
        return;
    }
    rows->spilled_bytes += rows->batch_len;
    rows->batch_len = 0;
}

} // namespace

check_rows::~check_rows()
{
    for (row_unreadable &u : unreadable) {
        std::free(u.ranges);
        std::free(u.path);
    }
    std::free(batch);
    if (spill_fd >= 0)
        close(spill_fd);
}

size_t row_batch_limit()
{
    static const size_t limit = [] {
        const char *s = std::getenv("ONDRAX_ROW_BATCH_BYTES");
        if (!s || !*s)
            return ROW_BATCH_BYTES;
        char *end = nullptr;
        unsigned long long v = std::strtoull(s, &end, 10);
        if (*end)
            return ROW_BATCH_BYTES;
        return v == 0 ? SIZE_MAX : static_cast<size_t>(v);
    }();
    return limit;
}

namespace {

// Marks the row about to be appended when the last mark lies far enough
// behind.
void mark_next(check_rows *rows)
{
    if (rows->apart || rows->count == 0)
        return;
    const uint64_t last = rows->marks.empty() ? 0 : rows->marks.back().row;
    if (rows->count - last >= ROW_MARK_SPACING)
        rows->marks.push_back(row_mark{rows->count, rows->spilled_bytes + rows->batch_len});
}

} // namespace

void append_row(check_rows *rows, const check_row &row)
{
    mark_next(rows);
    encode_row(rows, row);
    rows->count++;
    if (rows->batch_len >= row_batch_limit() && !rows->spill_unusable && !rows->apart)
        spill(rows);
}

void append_records(check_rows *rows, const unsigned char *bytes, size_t len, uint64_t count)
{
    if (len == 0)
        return;
    mark_next(rows);
    reserve_batch(rows, rows->batch_len + len);
    std::memcpy(rows->batch + rows->batch_len, bytes, len);
    rows->batch_len += len;
    rows->count += count;
    if (rows->batch_len >= row_batch_limit() && !rows->spill_unusable && !rows->apart)
        spill(rows);
}

row_reader::row_reader(const check_rows *rows) : rows_(rows)
{
    in_batch_ = rows->spilled_bytes == 0;
}

row_reader::row_reader(const check_rows *rows, const row_mark &from) : rows_(rows)
{
    restart(from);
}

void row_reader::restart(const row_mark &from)
{
    in_batch_ = from.offset >= rows_->spilled_bytes;
    pos_ = end_ = 0;
    file_at_ = 0;
    if (in_batch_)
        pos_ = static_cast<size_t>(from.offset - rows_->spilled_bytes);
    else
        file_at_ = from.offset;
    index_ = from.row;
}

// Makes at least need unread bytes of the file stand in buf_ (fewer at the
// file's end); false when none are left, or when a read failed (then
// read_errno says why).
bool row_reader::fill(size_t need)
{
    if (end_ - pos_ >= need)
        return true;
    if (end_ > pos_)
        std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
    if (buf_.size() < need + (size_t{256} << 10))
        buf_.resize(need + (size_t{256} << 10));
    while (end_ < buf_.size() && file_at_ < rows_->spilled_bytes) {
        size_t want = buf_.size() - end_;
        if (want > rows_->spilled_bytes - file_at_)
            want = static_cast<size_t>(rows_->spilled_bytes - file_at_);
        ssize_t n = pread(rows_->spill_fd, buf_.data() + end_, want, static_cast<off_t>(file_at_));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            rows_->read_errno = n < 0 ? errno : EIO;
            return false;
        }
        end_ += static_cast<size_t>(n);
        file_at_ += static_cast<uint64_t>(n);
    }
    return end_ > pos_;
}

const check_row *row_reader::at(uint64_t index)
{
    if (index_ > 0 && index == index_ - 1)
        return &row_;
    if (index_ > 0 && index < index_ - 1) {
        // Behind: read again from the first row (slow, and never needed by
        // a reader that keeps to the order).
        pos_ = end_ = 0;
        file_at_ = 0;
        in_batch_ = rows_->spilled_bytes == 0;
        index_ = 0;
    }
    const check_row *r = nullptr;
    while (index_ <= index)
        if (!(r = next()))
            return nullptr;
    return r;
}

const check_row *row_reader::next()
{
    if (!in_batch_) {
        // A record is cut short only where the buffer ends: read on until it
        // is whole (a path may be long).
        for (size_t need = 1;; need = 2 * (end_ - pos_) + 1) {
            if (!fill(need)) {
                if (rows_->read_errno)
                    return nullptr;
                in_batch_ = true;
                pos_ = 0;
                buf_ = std::vector<unsigned char>();
                break;
            }
            const unsigned char *p = buf_.data() + pos_;
            if (decode_row(&p, buf_.data() + end_, &row_, hist_)) {
                pos_ = static_cast<size_t>(p - buf_.data());
                index_++;
                return &row_;
            }
            // Only whole records are written: one cut short at the file's
            // end means the file was changed under the run.
            if (file_at_ >= rows_->spilled_bytes) {
                rows_->read_errno = EIO;
                return nullptr;
            }
        }
    }
    const unsigned char *base = rows_->batch;
    const unsigned char *p = base + pos_;
    if (pos_ >= rows_->batch_len || !decode_row(&p, base + rows_->batch_len, &row_, hist_))
        return nullptr;
    pos_ = static_cast<size_t>(p - base);
    index_++;
    return &row_;
}
