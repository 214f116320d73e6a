// The walk's records: the look-up of a row's read errors, and the codeword
// margin.
#include "check/walk/rows.h"

#include <algorithm>

#include "check/walk/row_store.h"

const row_unreadable *find_unreadable(const check_rows *rows, size_t index)
{
    const std::vector<row_unreadable> &list = rows->unreadable;
    auto it = std::lower_bound(list.begin(), list.end(), index,
                               [](const row_unreadable &e, size_t i) { return e.row < i; });
    return it != list.end() && it->row == index ? &*it : nullptr;
}

int margin_risk_level(int t) { return (3 * t + 3) / 4; }

uint64_t codewords_at_risk(const uint64_t *hist, int t)
{
    uint64_t n = 0;
    for (int k = margin_risk_level(t); k <= t && k <= 32; k++)
        n += hist[k];
    return n;
}
