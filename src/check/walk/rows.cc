// The walk's records: their release and look-ups, and the codeword margin.
#include "check/walk/rows.h"

#include <algorithm>
#include <cstdlib>

check_rows::~check_rows()
{
    for (check_row &r : rows) {
        std::free(r.path);
        std::free(r.codeword_hist);
    }
    for (row_unreadable &u : unreadable)
        std::free(u.ranges);
}

namespace {

// The element of list (by ascending row) that belongs to row index, or null.
template <typename T> const T *find_by_row(const std::vector<T> &list, size_t index)
{
    auto it = std::lower_bound(list.begin(), list.end(), index,
                               [](const T &e, size_t i) { return e.row < i; });
    return it != list.end() && it->row == index ? &*it : nullptr;
}

} // namespace

const row_unreadable *find_unreadable(const check_rows *rows, size_t index)
{
    return find_by_row(rows->unreadable, index);
}

const row_risk *find_risk(const check_rows *rows, size_t index)
{
    return find_by_row(rows->risk, index);
}

int margin_risk_level(int t) { return (3 * t + 3) / 4; }

uint64_t codewords_at_risk(const uint64_t *hist, int t)
{
    uint64_t n = 0;
    for (int k = margin_risk_level(t); k <= t && k <= 32; k++)
        n += hist[k];
    return n;
}
