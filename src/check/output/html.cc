// The damage map page.
//
// The map draws the archive's cells in reading order, HTML_MAP_COLUMNS to a
// row, each an SVG <rect> whose fill is a pattern of its state: a colour and
// a mark of its own, so that the state shows without colour too; unreadable
// bytes lay a hatch over the cell, and an entry's first byte a bar across it.
// Each cell's <title> is the browser's tooltip.  Everything the page needs
// is in the file: no script, no style sheet or font fetched.  The page is
// bounded by the cells and the HTML_MAX_WORST entries of the table, not by
// the archive: about 1 MB at the most.
#include "check/output/html.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "check/output/atomic_file.h"
#include "check/output/html_expected.h"
#include "check/output/terminal.h"
#include "check/output/verdict_lines.h"

namespace {

using ull = unsigned long long;

// Bytes of a name shown in a tooltip or a table before it is cut.
constexpr size_t NAME_SHOWN = 120;

// Pixels of a cell's square, and of its gap.
constexpr unsigned CELL_PX = 12;

// The states a cell is drawn in: the decoder's damage_state, and what the
// rows tell beyond it.
enum shown_state { shown_unchecked, shown_clean, shown_corrected, shown_at_risk, shown_failed,
                   shown_no_ecc };

struct state_look {
    const char *name;  // in the legend and the tooltips
    const char *fill;  // colour
    const char *mark;  // SVG path of the mark over the colour, in a 12-pixel square
};

// Each state's colour and mark; the failed mark leaves the cell's middle in
// its colour.
const state_look looks[] = {
    {"not checked", "#ffffff", "M0.5 0.5h10v10h-10z"},
    {"clean", "#b9dfb0", ""},
    {"corrected", "#f3d35b", "M2 2h2.5v2.5h-2.5z"},
    {"at risk", "#f08a24", "M2 2h2.5v2.5h-2.5zM6.5 2h2.5v2.5h-2.5z"},
    {"failed", "#d42a20", "M0 0h11v2h-11zM0 9h11v2h-11z"},
    {"no ECC", "#9a9a9a", "M0 5h11v1h-11z"},
};

void put(FILE *out, const char *text) { std::fputs(text, out); }

void put_text(FILE *out, const char *text) { html_write_text(out, text, std::strlen(text)); }

// Writes s, masked already, with &, <, >, " and ' escaped.
void put_escaped(FILE *out, const std::string &s)
{
    for (char c : s) {
        switch (c) {
        case '&': put(out, "&amp;"); break;
        case '<': put(out, "&lt;"); break;
        case '>': put(out, "&gt;"); break;
        case '"': put(out, "&quot;"); break;
        case '\'': put(out, "&#39;"); break;
        default: std::fputc(c, out);
        }
    }
}

// A name as the page shows it: masked, escaped, and cut after NAME_SHOWN
// bytes at a character's start.
void put_name(FILE *out, const char *name)
{
    std::string s(name);
    mask_for_terminal(s.data(), s.size());
    if (s.size() > NAME_SHOWN) {
        size_t cut = NAME_SHOWN;
        while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xc0) == 0x80)
            cut--;
        s.resize(cut);
        s += "\u2026";
    }
    put_escaped(out, s);
}

// What the page draws of one cell.
struct shown_cell {
    shown_state state = shown_unchecked;
    bool unreadable = false;
    bool unmeasured = false; // an entry in it could not be cut into codewords
    // Every entry of the cell comes after the one where the check stopped:
    // decoding threads may have read them ahead, but the check never
    // reached them.
    bool after_stop = false;
};

bool row_unmeasured(const check_row &r)
{
    return r.t >= 1 && !r.measured && !r.codeword_hist && std::strcmp(r.status, "uncorrectable") == 0;
}

std::vector<shown_cell> shown_cells(const html_page *page)
{
    const damage_map *map = page->map;
    const uint64_t row_total = row_count(page->rows);
    // The cells' entries come in archive order, a cell's first no earlier
    // than the last of the cell before: one pass over the stored rows.
    row_reader rows(page->rows);
    std::vector<shown_cell> cells(map->cells);
    for (uint32_t i = 0; i < map->cells; i++) {
        const damage_cell &c = map->cell[i];
        shown_cell &s = cells[i];
        s.state = static_cast<shown_state>(c.state.load(std::memory_order_relaxed));
        if (c.first_entry == DAMAGE_MAP_NO_ENTRY)
            continue;
        if (c.first_entry > row_total) {
            s.state = shown_unchecked;
            s.after_stop = true;
            continue;
        }
        bool no_ecc = false;
        for (uint64_t e = c.first_entry; e <= c.last_entry && e < row_total; e++) {
            const check_row &r = *rows.at(e);
            if (r.t < 1)
                no_ecc = true;
            else if (row_unmeasured(r))
                s.unmeasured = true;
        }
        if (s.unmeasured)
            s.state = shown_failed;
        else if (s.state == shown_unchecked && no_ecc)
            s.state = shown_no_ecc;
    }
    for (const row_unreadable &u : page->rows->unreadable)
        for (uint64_t k = 0; k < u.count; k++) {
            const media_range &r = u.ranges[k];
            if (r.length == 0)
                continue;
            const uint32_t a = damage_map_cell_of(map, r.offset);
            const uint32_t b = damage_map_cell_of(map, r.offset + r.length - 1);
            for (uint32_t i = a; i <= b; i++)
                cells[i].unreadable = true;
        }
    return cells;
}

// The tooltip of cell i; rows reads the entries' names, cell after cell.
void put_cell_title(FILE *out, const html_page *page, uint32_t i, const shown_cell &s,
                    row_reader *rows)
{
    const damage_map *map = page->map;
    const damage_cell &c = map->cell[i];
    const uint64_t row_total = row_count(page->rows);
    const uint64_t from = uint64_t{i} * map->cell_bytes;
    const uint64_t to = std::min(map->size, from + map->cell_bytes);
    std::fprintf(out, "<title>cell %u: bytes %llu\u2013%llu: %s", static_cast<unsigned>(i),
                 static_cast<ull>(from), static_cast<ull>(to > from ? to - 1 : from),
                 looks[s.state].name);
    if (s.unreadable)
        put(out, ", unreadable bytes");
    if (c.first_entry != DAMAGE_MAP_NO_ENTRY) {
        const uint64_t n = c.last_entry - c.first_entry + 1;
        std::fprintf(out, "\n%llu %s: ", static_cast<ull>(n), n == 1 ? "entry" : "entries");
        auto name = [&](uint64_t e) {
            if (e < row_total)
                put_name(out, rows->at(e)->path);
            else if (e == row_total)
                put(out, "(the entry where the check stopped)");
            else
                put(out, "(an entry after the stop)");
        };
        name(c.first_entry);
        if (n == 2)
            put(out, ", ");
        else if (n > 2)
            put(out, " \u2026 ");
        if (n >= 2)
            name(c.last_entry);
    }
    if (s.after_stop) {
        put(out, "</title>");
        return;
    }
    uint32_t k, t;
    damage_worst_split(c.worst.load(std::memory_order_relaxed), &k, &t);
    if (t > 0)
        std::fprintf(out, "\nworst codeword: %u/%u bits corrected", k, t);
    const uint64_t failed = c.failed.load(std::memory_order_relaxed);
    if (failed > 0)
        std::fprintf(out, "\nfailed codewords: %llu", static_cast<ull>(failed));
    else if (s.state == shown_failed && !s.unmeasured)
        put(out, "\npart of a failed codeword");
    if (s.unmeasured)
        put(out, "\nan entry whose stored size does not fit its code");
    put(out, "</title>");
}

void put_pattern_defs(FILE *out)
{
    put(out, "<defs>");
    for (size_t s = 0; s < sizeof looks / sizeof looks[0]; s++) {
        std::fprintf(out,
                     "<pattern id=\"p%zu\" width=\"%u\" height=\"%u\" patternUnits=\"userSpaceOnUse\">"
                     "<rect width=\"%u\" height=\"%u\" fill=\"%s\"/>",
                     s, CELL_PX, CELL_PX, CELL_PX, CELL_PX, looks[s].fill);
        if (*looks[s].mark)
            std::fprintf(out, "<path d=\"%s\" %s/>", looks[s].mark,
                         s == shown_unchecked ? "fill=\"none\" stroke=\"#bbbbbb\"" : "fill=\"#000000\"");
        put(out, "</pattern>");
    }
    std::fprintf(out,
                 "<pattern id=\"hatch\" width=\"%u\" height=\"%u\" patternUnits=\"userSpaceOnUse\">"
                 "<path d=\"M-1 3l4-4M0 12l12-12M9 13l4-4\" stroke=\"#000000\" stroke-width=\"1.5\"/>"
                 "</pattern></defs>",
                 CELL_PX / 2, CELL_PX / 2);
}

void put_map(FILE *out, const html_page *page)
{
    const damage_map *map = page->map;
    put(out, "<section id=\"map\"><h2>The archive</h2>\n");
    std::fprintf(out,
                 "<p>%llu bytes in %u cells of %llu bytes, in reading order, %u to a row. A "
                 "cell takes the state of the worst codeword in it; hover over a cell for its "
                 "bytes, entries and codewords.</p>\n",
                 static_cast<ull>(map->size), map->cells, static_cast<ull>(map->cell_bytes),
                 HTML_MAP_COLUMNS);
    const std::vector<shown_cell> cells = shown_cells(page);
    const unsigned rows = (map->cells + HTML_MAP_COLUMNS - 1) / HTML_MAP_COLUMNS;
    const unsigned w = HTML_MAP_COLUMNS * CELL_PX, h = rows * CELL_PX;
    std::fprintf(out,
                 "<svg id=\"cells\" xmlns=\"http://www.w3.org/2000/svg\" width=\"%u\" height=\"%u\" "
                 "viewBox=\"0 0 %u %u\" role=\"img\" aria-label=\"damage map\">",
                 w, h, w, h);
    put_pattern_defs(out);
    put(out, "\n");
    std::string hatches, bars;
    row_reader names(page->rows);
    for (uint32_t i = 0; i < map->cells; i++) {
        const unsigned x = i % HTML_MAP_COLUMNS * CELL_PX, y = i / HTML_MAP_COLUMNS * CELL_PX;
        const shown_cell &s = cells[i];
        std::fprintf(out,
                     "<rect id=\"c%u\" class=\"s%d\" x=\"%u\" y=\"%u\" width=\"11\" height=\"11\" "
                     "fill=\"url(#p%d)\">",
                     static_cast<unsigned>(i), s.state, x, y, s.state);
        put_cell_title(out, page, i, s, &names);
        put(out, "</rect>\n");
        char piece[64];
        if (s.unreadable) {
            std::snprintf(piece, sizeof piece, "M%u %uh11v11h-11z", x, y);
            hatches += piece;
        }
        const damage_cell &c = map->cell[i];
        if (c.starts > 0) {
            const unsigned at = x + static_cast<unsigned>((uint64_t{c.first_start} * CELL_PX) >> 16);
            std::snprintf(piece, sizeof piece, "M%u.5 %dv13", std::min(at, x + 10), static_cast<int>(y) - 1);
            bars += piece;
        }
    }
    if (!hatches.empty())
        std::fprintf(out, "<path class=\"unreadable\" d=\"%s\" fill=\"url(#hatch)\"/>\n",
                     hatches.c_str());
    if (!bars.empty())
        std::fprintf(out, "<path class=\"boundary\" d=\"%s\" stroke=\"#1b3a8c\" stroke-width=\"2\" "
                          "fill=\"none\"/>\n",
                     bars.c_str());
    put(out, "</svg>\n");

    // The legend, in the cells' own patterns.
    put(out, "<ul class=\"legend\">");
    for (size_t s = 0; s < sizeof looks / sizeof looks[0]; s++)
        std::fprintf(out,
                     "<li><svg width=\"12\" height=\"12\" aria-hidden=\"true\">"
                     "<rect width=\"11\" height=\"11\" fill=\"url(#p%zu)\"/></svg> %s</li>",
                     s, looks[s].name);
    put(out, "<li><svg width=\"12\" height=\"12\" aria-hidden=\"true\"><rect width=\"11\" "
             "height=\"11\" fill=\"#ffffff\" stroke=\"#bbbbbb\"/><path d=\"M0 0h11v11h-11z\" "
             "fill=\"url(#hatch)\"/></svg> unreadable (hatched)</li>"
             "<li><svg width=\"12\" height=\"12\" aria-hidden=\"true\"><path d=\"M5 0v12\" "
             "stroke=\"#1b3a8c\" stroke-width=\"2\"/></svg> an entry begins</li></ul>\n");
    put(out, "</section>\n");
}

// y of value v on the log axis [lo, hi] of a plot of height ph from top.
double log_y(double v, double lo, double hi, double top, double ph)
{
    const double f = (std::log10(v) - std::log10(lo)) / (std::log10(hi) - std::log10(lo));
    return top + ph * (1 - std::clamp(f, 0.0, 1.0));
}

void put_histogram(FILE *out, const check_rows *rows)
{
    put(out, "<section id=\"histogram\"><h2>Corrections per codeword</h2>\n");
    html_histogram hg;
    html_histogram_fill(rows, &hg);
    if (!hg.has) {
        put(out, "<p>No codeword was decoded.</p></section>\n");
        return;
    }
    std::fprintf(out,
                 "<p>Decoded codewords by the bits corrected in them (bars), and the counts "
                 "expected if every bit flipped independently at the raw rate %.3g fitted to "
                 "them (dots), on a log scale. Errors that come together show as a tail of bars "
                 "above the dots.</p>\n",
                 hg.rate);
    const int bins = hg.max_t + 2; // 0 .. t, and failed
    auto observed = [&](int b) { return b <= hg.max_t ? static_cast<double>(hg.observed[b]) : static_cast<double>(hg.failed); };
    auto expected = [&](int b) { return b <= hg.max_t ? hg.expected[b] : hg.expected_failed; };
    double top_value = 1, low_value = 1;
    for (int b = 0; b < bins; b++) {
        top_value = std::max({top_value, observed(b), expected(b)});
        if (expected(b) > 0)
            low_value = std::min(low_value, expected(b));
    }
    const double hi = std::pow(10.0, std::ceil(std::log10(top_value) + 1e-9));
    const double lo = std::pow(10.0, std::max(std::floor(std::log10(low_value)), std::log10(hi) - 12));
    const double left = 56, top = 10, pw = 700, ph = 200;
    const double bw = pw / bins;
    std::fprintf(out,
                 "<svg id=\"hist\" xmlns=\"http://www.w3.org/2000/svg\" width=\"780\" height=\"250\" "
                 "viewBox=\"0 0 780 250\" role=\"img\" aria-label=\"codewords by corrected bits\">");
    for (double d = lo; d <= hi * 1.0001; d *= 10) {
        const double y = log_y(d, lo, hi, top, ph);
        std::fprintf(out,
                     "<path d=\"M%.1f %.1fh%.1f\" stroke=\"#dddddd\"/><text x=\"%.1f\" y=\"%.1f\" "
                     "text-anchor=\"end\" font-size=\"10\">%g</text>",
                     left, y, pw, left - 4, y + 3, d);
    }
    for (int b = 0; b < bins; b++) {
        const double x = left + b * bw;
        const double o = observed(b), e = expected(b);
        const char *label_fmt = b <= hg.max_t ? "%d" : "failed";
        char label[16];
        std::snprintf(label, sizeof label, label_fmt, b);
        if (o > 0) {
            const double y = log_y(std::max(o, lo), lo, hi, top, ph);
            std::fprintf(out,
                         "<rect class=\"%s\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" "
                         "fill=\"%s\" stroke=\"#000000\" stroke-width=\"0.5\"><title>%s: %llu codewords, "
                         "%.3g expected</title></rect>",
                         b <= hg.max_t ? "bar" : "bar failed", x + 0.15 * bw, y, 0.7 * bw,
                         top + ph - y, b <= hg.max_t ? "#7aa6d6" : "#d42a20", label,
                         static_cast<ull>(o), e);
        }
        if (e > 0 && e >= lo) {
            std::fprintf(out,
                         "<circle class=\"expected\" cx=\"%.1f\" cy=\"%.1f\" r=\"3\" fill=\"#000000\">"
                         "<title>%s: %.3g expected</title></circle>",
                         x + 0.5 * bw, log_y(e, lo, hi, top, ph), label, e);
        }
        std::fprintf(out, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\" font-size=\"10\">%s</text>",
                     x + 0.5 * bw, top + ph + 14, label);
    }
    std::fprintf(out,
                 "<text x=\"%.1f\" y=\"245\" text-anchor=\"middle\" font-size=\"11\">bits "
                 "corrected in a codeword</text></svg>\n",
                 left + pw / 2);
    // The same figures as a table.
    put(out, "<table class=\"figures\"><tr><th>bits corrected</th><th>codewords</th>"
             "<th>expected</th></tr>\n");
    for (int b = 0; b < bins; b++) {
        if (b <= hg.max_t)
            std::fprintf(out, "<tr><td>%d</td>", b);
        else
            put(out, "<tr><td>failed</td>");
        std::fprintf(out, "<td>%llu</td><td>%.3g</td></tr>\n", static_cast<ull>(observed(b)),
                     expected(b));
    }
    put(out, "</table></section>\n");
}

// The order of the table of the worst: rows that failed or could not be read
// first (by failed codewords), then by the worst codeword over t, then BER.
bool worse(const check_row &a, const check_row &b)
{
    auto failing = [](const check_row &r) { return r.t >= 1 && !r.measured; };
    if (failing(a) != failing(b))
        return failing(a);
    if (a.failed_codewords != b.failed_codewords)
        return a.failed_codewords > b.failed_codewords;
    const double ra = a.t ? static_cast<double>(a.worst_codeword) / a.t : 0;
    const double rb = b.t ? static_cast<double>(b.worst_codeword) / b.t : 0;
    if (ra != rb)
        return ra > rb;
    return a.ber > b.ber;
}

// A row of the table of the worst, with its own copy of the name (the rows
// are read back one at a time).
struct worst_row {
    check_row row;
    std::string path;
    bool figures; // the row has codeword figures
    size_t index;
};

void put_worst(FILE *out, const check_rows *rows)
{
    // A bounded heap of the table's entries, never all the rows.
    std::vector<worst_row> all;
    all.reserve(HTML_MAX_WORST + 1);
    auto heap_less = [&](size_t a, size_t b) { return worse(all[a].row, all[b].row); };
    std::vector<size_t> heap; // into all
    heap.reserve(HTML_MAX_WORST + 1);
    size_t free_slot = 0;
    for_each_row(rows, [&](const check_row &r, uint64_t i) {
        if (r.t < 1 || std::strcmp(r.status, "clean") == 0)
            return;
        // The same pushes and pops as over the rows themselves: the slot the
        // last pop freed takes the next row.
        size_t slot = free_slot;
        if (slot == all.size())
            all.emplace_back();
        worst_row &w = all[slot];
        w.row = r;
        w.path = r.path;
        w.row.path = nullptr;
        w.row.codeword_hist = nullptr;
        w.figures = r.codeword_hist != nullptr;
        w.index = i;
        heap.push_back(slot);
        std::push_heap(heap.begin(), heap.end(), heap_less);
        free_slot = all.size();
        if (heap.size() > HTML_MAX_WORST) {
            std::pop_heap(heap.begin(), heap.end(), heap_less);
            free_slot = heap.back();
            heap.pop_back();
        }
    });
    std::sort(heap.begin(), heap.end(), [&](size_t a, size_t b) {
        return worse(all[a].row, all[b].row) ||
               (!worse(all[b].row, all[a].row) && all[a].index < all[b].index);
    });
    put(out, "<section id=\"worst\"><h2>The worst entries</h2>\n");
    if (heap.empty()) {
        put(out, "<p>No entry needed a correction.</p></section>\n");
        return;
    }
    std::fprintf(out, "<p>The %zu entries with the most damage, worst first.</p>\n", heap.size());
    put(out, "<table><tr><th>path</th><th>status</th><th>worst</th><th>failed codewords</th>"
             "<th>first failed offset</th><th>BER</th></tr>\n");
    for (size_t i : heap) {
        const check_row &r = all[i].row;
        put(out, "<tr><td>");
        put_name(out, all[i].path.c_str());
        std::fprintf(out, "</td><td>%s</td>", r.status);
        if (all[i].figures)
            std::fprintf(out, "<td>%u/%d</td><td>%llu</td>", r.worst_codeword, r.t,
                         static_cast<ull>(r.failed_codewords));
        else
            put(out, "<td>-</td><td>-</td>");
        if (r.failed_codewords > 0)
            std::fprintf(out, "<td>%llu</td>", static_cast<ull>(r.first_failed_offset));
        else
            put(out, "<td>-</td>");
        if (r.measured)
            std::fprintf(out, "<td>%.3g</td></tr>\n", r.ber);
        else
            put(out, "<td>-</td></tr>\n");
    }
    put(out, "</table></section>\n");
}

// The summary of the text report and the verdict lines, as they read there.
void put_summary(FILE *out, const html_page *page)
{
    put(out, "<section id=\"summary\"><h2>Summary</h2>\n");
    if (!page->rows || !page->totals) {
        put(out, "<p>Nothing was checked.</p></section>\n");
        return;
    }
    const check_totals *t = page->totals;
    if (!page->verdict)
        put(out, "<p class=\"stopped\">The check stopped before the end of the archive: the "
                 "page shows what was read up to then.</p>\n");
    put(out, "<pre>");
    std::fprintf(out, "%llu entries checked (%llu BCH, %llu no-ECC)\n", static_cast<ull>(t->entries),
                 static_cast<ull>(t->bch_entries), static_cast<ull>(t->no_ecc));
    std::fprintf(out, "with errors: %llu, uncorrectable: %llu\n", static_cast<ull>(t->with_errors),
                 static_cast<ull>(t->uncorrectable));
    std::fprintf(out, "total corrected: %llu bits over %llu total stored bits\n",
                 static_cast<ull>(t->total_corrected), static_cast<ull>(t->total_bits));
    std::fprintf(out, "codewords: %llu decoded, %llu at risk, %llu failed\n",
                 static_cast<ull>(t->codewords), static_cast<ull>(t->at_risk_codewords),
                 static_cast<ull>(t->failed_codewords));
    if (page->verdict) {
        if (page->verdict->has_overall) {
            std::fprintf(out, "overall BER: %.3g", page->verdict->overall_ber);
            if (t->worst_entry) {
                put(out, " (worst: ");
                put_name(out, t->worst_entry);
                std::fprintf(out, " %.3g)", t->worst_ber);
            }
            put(out, "\n");
        } else {
            put(out, "overall BER: n/a (no decodable BCH entries)\n");
        }
        char *lines = nullptr;
        size_t len = 0;
        if (FILE *mem = open_memstream(&lines, &len)) {
            write_verdict_lines(mem, verdict_form::text_report, t, page->verdict, page->opts, false);
            std::fclose(mem);
            // Line by line: a line feed is no byte to mask.
            for (size_t at = 0; at < len;) {
                const char *nl = static_cast<const char *>(std::memchr(lines + at, '\n', len - at));
                const size_t end = nl ? static_cast<size_t>(nl - lines) : len;
                html_write_text(out, lines + at, end - at);
                put(out, "\n");
                at = end + 1;
            }
        }
        std::free(lines);
    }
    put(out, "</pre></section>\n");
}

// The command line as given, each argument masked and escaped, quoted where
// a shell would split it.
void put_command_line(FILE *out, const html_page *page)
{
    for (int i = 0; i < page->argc; i++) {
        const char *a = page->argv[i];
        if (i > 0)
            put(out, " ");
        const bool quote = *a == '\0' || std::strpbrk(a, " \t\n'\"\\$`*?[]{}();&|<>~#") != nullptr;
        if (quote)
            put(out, "'");
        put_text(out, i == 0 ? "ondrax_check" : a);
        if (quote)
            put(out, "'");
    }
}

const char *page_style =
    "body{font-family:sans-serif;margin:1.5em;color:#111;background:#fff;max-width:60em}"
    "h1{font-size:1.4em}h2{font-size:1.15em;margin-top:1.5em}"
    "pre,code{font-family:monospace}pre{background:#f4f4f4;padding:.5em;white-space:pre-wrap}"
    "table{border-collapse:collapse}td,th{border:1px solid #ccc;padding:2px 6px;text-align:left}"
    "ul.legend{list-style:none;padding:0}ul.legend li{display:inline-block;margin-right:1.2em}"
    "svg{display:block}ul.legend svg{display:inline;vertical-align:middle}"
    ".status-3{color:#a01010;font-weight:bold}";

} // namespace

void html_write_text(FILE *out, const char *text, size_t len)
{
    std::string s(text, len);
    mask_for_terminal(s.data(), s.size());
    put_escaped(out, s);
}

void write_html_page(FILE *out, const html_page *page)
{
    put(out, "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Damage map: ");
    put_text(out, page->archive);
    std::fprintf(out, "</title>\n<style>%s</style>\n</head>\n<body>\n<h1>Damage map of ", page_style);
    put_text(out, page->archive);
    put(out, "</h1>\n");
    char when[64] = "unknown";
    const time_t end = static_cast<time_t>(page->end_time);
    tm utc;
    if (gmtime_r(&end, &utc))
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &utc);
    std::fprintf(out, "<p>Checked by ondrax_check, finished %s, exit status <span class=\"status-%d\">%d</span>.</p>\n",
                 when, page->exit_status, page->exit_status);
    put(out, "<p>Command line: <code>");
    put_command_line(out, page);
    put(out, "</code></p>\n");
    put_summary(out, page);
    if (page->map && page->rows)
        put_map(out, page);
    if (page->rows) {
        put_histogram(out, page->rows);
        put_worst(out, page->rows);
    }
    put(out, "</body>\n</html>\n");
}

int write_html_file(const char *path, const html_page *page)
{
    return write_file_atomically(
        path, [](FILE *out, const void *p) { write_html_page(out, static_cast<const html_page *>(p)); },
        page);
}
