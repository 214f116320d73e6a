// Text and JSON reports.  Both print the same rows and totals; every byte of
// their output is fixed, so formats are spelled out literally here.  The
// codeword margin (--margin) only ever adds: a section after the text
// report's closing line, keys after the last key of a JSON row or of the
// totals, so a reader of the plain form sees it unchanged.
#include "check/output/report.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "check/output/number_format.h"
#include "check/output/terminal.h"
#include "check/output/verdict_lines.h"
#include "util/util.h"

namespace {

const char row_format[] = "%-40s %5s %3s %10s %12s %12s %s\n";
const char margin_format[] = "%-40s %7s %10s\n";
const char unreadable_format[] = "%-40s %12s %10s %s\n";

using ull = unsigned long long;
using ll = long long;

// Each unreadable range: its entry, offset, length and the codewords it
// touches (numbered from 0 in the entry; "-" where the stored size does not
// fit the code), then the codewords lost in all.
void write_unreadable_ranges(const check_report *report)
{
    std::string name;
    std::printf(unreadable_format, "path", "offset", "length", "codewords lost");
    for (const row_unreadable &ru : report->rows->unreadable) {
        const check_row &r = report->rows->rows[ru.row];
        for (uint64_t i = 0; i < ru.count; i++) {
            const media_range &u = ru.ranges[i];
            char offset[24], length[24], lost[48] = "-";
            std::snprintf(offset, sizeof offset, "%llu", static_cast<ull>(u.offset));
            std::snprintf(length, sizeof length, "%llu", static_cast<ull>(u.length));
            if (ru.codeword_bytes) {
                uint64_t first = (u.offset - ru.stored_offset) / ru.codeword_bytes;
                uint64_t last = (u.offset + u.length - 1 - ru.stored_offset) / ru.codeword_bytes;
                if (first == last)
                    std::snprintf(lost, sizeof lost, "%llu", static_cast<ull>(first));
                else
                    std::snprintf(lost, sizeof lost, "%llu-%llu", static_cast<ull>(first),
                                  static_cast<ull>(last));
            }
            std::printf(unreadable_format, shown_name(r.path, report->terminal, &name), offset,
                        length, lost);
        }
    }
    std::printf("codewords lost to read errors: %llu\n",
                static_cast<ull>(report->totals->lost_codewords));
}

// Each entry with corrections or failed codewords: its worst codeword as k/t
// and its codewords at risk; then the total, where the failed codewords of
// each uncorrectable entry lie, the unreadable ranges if any, and, when any
// codeword is at risk, a warning.  An unreadable entry counts the codewords
// that were read whole.
void write_margin_section(const check_report *report)
{
    const check_totals *totals = report->totals;
    bool header = false;
    std::string name;
    for (const check_row &r : report->rows->rows) {
        bool corrections = r.measured ? r.corrected > 0 : r.codeword_hist && r.worst_codeword > 0;
        if (!corrections && r.failed_codewords == 0)
            continue;
        if (!header) {
            std::printf(margin_format, "path", "worst", "at_risk");
            header = true;
        }
        // Bounded like the table's cells: 15 bytes each.
        char worst[16], at_risk[16];
        std::snprintf(worst, sizeof worst, "%u/%d", static_cast<unsigned>(r.worst_codeword), r.t);
        std::snprintf(at_risk, sizeof at_risk, "%llu", static_cast<ull>(r.at_risk));
        std::printf(margin_format, shown_name(r.path, report->terminal, &name), worst, at_risk);
    }
    std::printf("codewords at risk: %llu of %llu decoded\n",
                static_cast<ull>(totals->at_risk_codewords), static_cast<ull>(totals->codewords));
    for (const check_row &r : report->rows->rows)
        if (r.failed_codewords > 0) {
            const row_unreadable *ru = find_unreadable(report->rows, &r - report->rows->rows.data());
            std::printf("uncorrectable: %s: %llu of %llu codewords failed, the first at archive "
                        "offset %llu\n",
                        shown_name(r.path, report->terminal, &name),
                        static_cast<ull>(r.failed_codewords),
                        static_cast<ull>(r.failed_codewords + r.codewords +
                                         (ru ? ru->lost_codewords : 0)),
                        static_cast<ull>(r.first_failed_offset));
        }
    if (totals->unreadable > 0)
        write_unreadable_ranges(report);
    if (totals->at_risk_codewords > 0)
        std::printf("warning: %llu codeword%s near the correction limit. Run ondrax_heal before %s "
                    "uncorrectable.\n",
                    static_cast<ull>(totals->at_risk_codewords),
                    totals->at_risk_codewords == 1 ? "" : "s",
                    totals->at_risk_codewords == 1 ? "it becomes" : "they become");
    std::printf("Margin: worst = most bits corrected in one codeword / t; a codeword is at risk "
                "with ceil(3t/4) or more bits corrected.\n");
}

// One cell of a table row: its text and length.
struct cell {
    const char *text;
    size_t len;
};

// One column of a table built by put_row: its title and its width in bytes,
// negative for a cell padded on the right (printf's "%-40s").
struct column {
    const char *title;
    int width;
};

// The risk section's table: the upper figures, then the lower ones.
const column risk_columns[] = {{"path", -40},       {"rber_upper", 12}, {"expected_failed", 15},
                               {"uber", 12},        {"rber_lower", 12}, {"uber_lower", 12}};

// Appends one line of cells as printf writes "%-40s %12s ..." for the
// columns' widths: each cell padded with blanks to its width (on the right
// for a negative width), never cut, one blank between cells.  Built by hand,
// and written out in large pieces, for the tables of one line per entry,
// where printf's parsing would cost more than the figures.
template <size_t N>
void put_row(std::string *lines, const cell (&cells)[N], const column (&columns)[N])
{
    for (size_t i = 0; i < N; i++) {
        if (i > 0)
            *lines += ' ';
        int w = columns[i].width;
        size_t width = static_cast<size_t>(w < 0 ? -w : w);
        size_t pad = cells[i].len < width ? width - cells[i].len : 0;
        if (w > 0)
            lines->append(pad, ' ');
        lines->append(cells[i].text, cells[i].len);
        if (w < 0)
            lines->append(pad, ' ');
    }
    *lines += '\n';
}

// The titles of the columns as one line of put_row.
template <size_t N> void put_titles(std::string *lines, const column (&columns)[N])
{
    cell titles[N];
    for (size_t i = 0; i < N; i++)
        titles[i] = {columns[i].title, std::strlen(columns[i].title)};
    put_row(lines, titles, columns);
}

// Writes out what put_row gathered once it is large, or with all set.
void flush_rows(std::string *lines, bool all)
{
    if (lines->size() >= (size_t{64} << 10) || (all && !lines->empty())) {
        std::fwrite(lines->data(), 1, lines->size(), stdout);
        lines->clear();
    }
}

// Each decoded entry's risk figures, the pool's, where the errors cluster a
// warning, and the closing line.
void write_risk_section(const check_report *report)
{
    const risk_totals &pool = report->totals->risk;
    std::string name;
    bool header = false;
    std::string line; // the rows, gathered
    line.reserve((size_t{64} << 10) + 256);
    for (const row_risk &rr : report->rows->risk) {
        if (!header) {
            put_titles(&line, risk_columns);
            header = true;
        }
        char upper[32], failed[32], uber[32], lower[32], uber_lower[32];
        const char *path = shown_name(report->rows->rows[rr.row].path, report->terminal, &name);
        const cell cells[] = {{path, std::strlen(path)},
                              {upper, format_3g(upper, rr.rber_upper)},
                              {failed, format_3g(failed, rr.expected_failed)},
                              {uber, format_3g(uber, rr.uber)},
                              {lower, format_3g(lower, rr.rber_lower)},
                              {uber_lower, format_3g(uber_lower, rr.uber_lower)}};
        put_row(&line, cells, risk_columns);
        flush_rows(&line, false);
    }
    flush_rows(&line, true);
    if (pool.has) {
        std::printf("pool of %llu entr%s: %llu corrected bits over %llu codeword bits, rber_upper "
                    "%.3g, expected failed codewords %.3g, UBER %.3g; 95%% lower limits: "
                    "rber_lower %.3g, UBER %.3g\n",
                    static_cast<ull>(pool.entries), pool.entries == 1 ? "y" : "ies",
                    static_cast<ull>(pool.corrected), static_cast<ull>(pool.codeword_bits),
                    pool.rber_upper, pool.expected_failed, pool.uber, pool.rber_lower,
                    pool.uber_lower);
        std::printf("codewords at risk: %llu, %.3g expected from independent errors\n",
                    static_cast<ull>(pool.at_risk_codewords), pool.expected_at_risk);
        if (pool.errors_cluster)
            std::printf("warning: errors cluster: %llu codewords at risk, %.3g expected from "
                        "independent errors; the risk figures understate the risk.\n",
                        static_cast<ull>(pool.at_risk_codewords), pool.expected_at_risk);
    } else {
        std::printf("risk: n/a (no decodable BCH entries)\n");
    }
    std::printf("Risk: rber_upper = 95%% upper limit of the raw bit error rate; expected_failed = "
                "codewords expected to have more than t errors at that rate; UBER = expected "
                "failed codewords / data bits. Bit errors taken as independent; JESD218 targets "
                "UBER 1e-15 (client), 1e-16 (enterprise).\n");
}

// A row's "risk" key; its numbers as "%llu" and "%.17g" give them, formatted
// without printf, which would cost more than the figures.
void write_json_row_risk(FILE *out, const row_risk *rr)
{
    if (!rr) {
        std::fputs(", \"risk\": null", out);
        return;
    }
    char text[320], *p = text;
    auto put = [&p](const char *s) {
        size_t n = std::strlen(s);
        std::memcpy(p, s, n);
        p += n;
    };
    put(", \"risk\": {\"codeword_bits\": ");
    p += format_u64(p, rr->codeword_bits);
    put(", \"rber_upper\": ");
    p += format_17g(p, rr->rber_upper);
    put(", \"expected_failed_codewords\": ");
    p += format_17g(p, rr->expected_failed);
    put(", \"uber\": ");
    p += format_17g(p, rr->uber);
    put(", \"rber_lower\": ");
    p += format_17g(p, rr->rber_lower);
    put(", \"uber_lower\": ");
    p += format_17g(p, rr->uber_lower);
    put("}");
    std::fwrite(text, 1, static_cast<size_t>(p - text), out);
}

void write_json_totals_risk(FILE *out, const risk_totals &pool)
{
    if (!pool.has) {
        std::fputs(", \"risk\": null", out);
        return;
    }
    std::fprintf(out,
                 ", \"risk\": {\"codeword_bits\": %llu, \"rber_upper\": %.17g, "
                 "\"expected_failed_codewords\": %.17g, \"uber\": %.17g, "
                 "\"at_risk_codewords\": %llu, \"expected_at_risk_codewords\": %.17g, "
                 "\"errors_cluster\": %s, \"rber_lower\": %.17g, \"uber_lower\": %.17g}",
                 static_cast<ull>(pool.codeword_bits), pool.rber_upper, pool.expected_failed,
                 pool.uber, static_cast<ull>(pool.at_risk_codewords), pool.expected_at_risk,
                 pool.errors_cluster ? "true" : "false", pool.rber_lower, pool.uber_lower);
}

// The element of list (by ascending row) at *cursor when it belongs to row
// index, the cursor then moved past it; null otherwise.
template <typename T> const T *take_row(const std::vector<T> &list, size_t *cursor, size_t index)
{
    if (*cursor < list.size() && list[*cursor].row == index)
        return &list[(*cursor)++];
    return nullptr;
}

void write_json_row_margin(FILE *out, const check_row &r)
{
    if (!r.codeword_hist) {
        std::fputs(", \"worst_codeword\": null, \"at_risk_codewords\": null, "
                   "\"codeword_hist\": null, \"failed_codewords\": null, "
                   "\"first_failed_offset\": null",
                   out);
        return;
    }
    std::fprintf(out, ", \"worst_codeword\": %u, \"at_risk_codewords\": %llu, \"codeword_hist\": [",
                 static_cast<unsigned>(r.worst_codeword), static_cast<ull>(r.at_risk));
    for (int k = 0; k <= r.t; k++)
        std::fprintf(out, "%s%llu", k == 0 ? "" : ", ", static_cast<ull>(r.codeword_hist[k]));
    std::fprintf(out, "], \"failed_codewords\": %llu, \"first_failed_offset\": ",
                 static_cast<ull>(r.failed_codewords));
    if (r.failed_codewords > 0)
        std::fprintf(out, "%llu", static_cast<ull>(r.first_failed_offset));
    else
        std::fputs("null", out);
}

// The read-error keys of a row; ru is its read errors, or null.
void write_json_row_unreadable(FILE *out, const check_row &r, const row_unreadable *ru)
{
    if (!r.read_checked)
        std::fputs(", \"unreadable_bytes\": null", out);
    else
        std::fprintf(out, ", \"unreadable_bytes\": %llu", static_cast<ull>(ru ? ru->bytes : 0));
    if (ru)
        std::fprintf(out, ", \"first_unreadable_offset\": %llu",
                     static_cast<ull>(ru->ranges[0].offset));
    else
        std::fputs(", \"first_unreadable_offset\": null", out);
}

// One row's object, from "{" to "}": the keys of the plain form, then those
// of the options that add some, in the order of the header's list.
void write_json_row(FILE *out, const check_options *opts, const check_row &r,
                    const row_unreadable *ru, const row_risk *rr)
{
    std::fputs("{\"path\": ", out);
    json_write_string(out, r.path);
    if (r.t >= 1)
        std::fprintf(out, ", \"poly\": \"%04x\", \"t\": %d", static_cast<unsigned>(r.poly), r.t);
    else
        std::fputs(", \"poly\": null, \"t\": 0", out);
    std::fprintf(out, ", \"stored_bits\": %llu", static_cast<ull>(r.stored_bits));
    if (r.measured)
        std::fprintf(out, ", \"corrected\": %lld, \"ber\": %.17g", static_cast<ll>(r.corrected),
                     r.ber);
    else
        std::fputs(", \"corrected\": null, \"ber\": null", out);
    std::fputs(", \"status\": ", out);
    json_write_string(out, r.status);
    if (opts->margin)
        write_json_row_margin(out, r);
    if (opts->keep_going)
        write_json_row_unreadable(out, r, ru);
    if (opts->risk)
        write_json_row_risk(out, rr);
    std::fputs("}", out);
}

// The totals' keys, from "entries" to the last one, without the line feed
// after it.
void write_json_totals(FILE *out, const check_report *report)
{
    const check_totals *totals = report->totals;
    const check_verdict *verdict = report->verdict;
    const check_options *opts = report->opts;
    std::fprintf(out,
                 "    \"entries\": %llu, \"bch_entries\": %llu, \"no_ecc\": %llu, "
                 "\"with_errors\": %llu, \"uncorrectable\": %llu,\n",
                 static_cast<ull>(totals->entries), static_cast<ull>(totals->bch_entries),
                 static_cast<ull>(totals->no_ecc), static_cast<ull>(totals->with_errors),
                 static_cast<ull>(totals->uncorrectable));
    std::fprintf(out, "    \"total_corrected\": %llu, \"total_bits\": %llu, ",
                 static_cast<ull>(totals->total_corrected), static_cast<ull>(totals->total_bits));
    if (verdict->has_overall)
        std::fprintf(out, "\"overall_ber\": %.17g, ", verdict->overall_ber);
    else
        std::fputs("\"overall_ber\": null, ", out);
    if (totals->worst_entry) {
        std::fputs("\"worst_entry\": ", out);
        json_write_string(out, totals->worst_entry);
        std::fprintf(out, ", \"worst_ber\": %.17g", totals->worst_ber);
    } else {
        std::fputs("\"worst_entry\": null, \"worst_ber\": null", out);
    }
    if (opts->margin)
        std::fprintf(out,
                     ", \"codewords\": %llu, \"at_risk_codewords\": %llu, "
                     "\"failed_codewords\": %llu",
                     static_cast<ull>(totals->codewords),
                     static_cast<ull>(totals->at_risk_codewords),
                     static_cast<ull>(totals->failed_codewords));
    if (opts->keep_going)
        std::fprintf(out, ", \"unreadable\": %llu, \"unreadable_bytes\": %llu",
                     static_cast<ull>(totals->unreadable),
                     static_cast<ull>(totals->unreadable_bytes));
    if (opts->risk)
        write_json_totals_risk(out, totals->risk);
}

} // namespace

void write_text_report(const check_report *report)
{
    const check_rows *rows = report->rows;
    const check_totals *totals = report->totals;
    const check_verdict *verdict = report->verdict;
    const check_options *opts = report->opts;
    std::string name;
    std::printf(row_format, "path", "poly", "t", "corrected", "total_bits", "ber", "status");
    for (const check_row &r : rows->rows) {
        // Cells are bounded: poly and t 7 bytes, corrected and total_bits 15,
        // ber 31; a longer text is cut.
        char poly[8] = "-", t[8] = "-", corrected[16] = "-", bits[16], ber[32] = "-";
        if (r.t >= 1) {
            std::snprintf(poly, sizeof poly, "%04x", static_cast<unsigned>(r.poly));
            std::snprintf(t, sizeof t, "%d", r.t);
        }
        if (r.measured) {
            std::snprintf(corrected, sizeof corrected, "%lld", static_cast<ll>(r.corrected));
            format_3g(ber, r.ber);
        }
        std::snprintf(bits, sizeof bits, "%llu", static_cast<ull>(r.stored_bits));
        std::printf(row_format, shown_name(r.path, report->terminal, &name), poly, t, corrected,
                    bits, ber, r.status);
    }

    std::printf("%llu entries checked (%llu BCH, %llu no-ECC)\n", static_cast<ull>(totals->entries),
                static_cast<ull>(totals->bch_entries), static_cast<ull>(totals->no_ecc));
    std::printf("with errors: %llu, uncorrectable: %llu\n", static_cast<ull>(totals->with_errors),
                static_cast<ull>(totals->uncorrectable));
    std::printf("total corrected: %llu bits over %llu total stored bits\n",
                static_cast<ull>(totals->total_corrected), static_cast<ull>(totals->total_bits));
    if (verdict->has_overall) {
        std::printf("overall BER: %.3g", verdict->overall_ber);
        if (totals->worst_entry)
            std::printf(" (worst: %s %.3g)",
                        shown_name(totals->worst_entry, report->terminal, &name),
                        totals->worst_ber);
        std::printf("\n");
    } else {
        std::printf("overall BER: n/a (no decodable BCH entries)\n");
    }

    write_verdict_lines(stdout, verdict_form::text_report, totals, verdict, opts, report->terminal);
    std::printf("BER = corrected bit errors / total stored bits (8 x stored size), as seen by the "
                "BCH decoder on the stored codeword. No-ECC entries cannot be measured.\n");
    if (opts->margin)
        write_margin_section(report);
    if (opts->risk)
        write_risk_section(report);
}

void json_write_string(FILE *out, const char *text)
{
    std::fputc('"', out);
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++) {
        switch (*p) {
        case '\t': std::fputs("\\t", out); break;
        case '\n': std::fputs("\\n", out); break;
        case '\r': std::fputs("\\r", out); break;
        case '"': std::fputs("\\\"", out); break;
        case '\\': std::fputs("\\\\", out); break;
        default:
            if (*p < 0x20)
                std::fprintf(out, "\\u%04x", static_cast<unsigned>(*p));
            else
                std::fputc(*p, out);
        }
    }
    std::fputc('"', out);
}

void write_json_report(const check_report *report)
{
    FILE *out = stdout;
    std::fputs("{\n  \"archive\": ", out);
    json_write_string(out, report->archive_path);
    std::fputs(",\n  \"entries\": [", out);
    // The rows with read errors and with risk figures come in row order: a
    // cursor for each finds them.
    const check_rows *rows = report->rows;
    size_t next_unreadable = 0, next_risk = 0;
    for (size_t i = 0; i < rows->rows.size(); i++) {
        std::fputs(i == 0 ? "\n    " : ",\n    ", out);
        const row_unreadable *ru = take_row(rows->unreadable, &next_unreadable, i);
        const row_risk *rr = take_row(rows->risk, &next_risk, i);
        write_json_row(out, report->opts, rows->rows[i], ru, rr);
    }
    std::fputs(rows->rows.empty() ? "],\n  \"totals\": {\n" : "\n  ],\n  \"totals\": {\n", out);
    write_json_totals(out, report);
    std::fputs("\n  },\n  \"status\": ", out);
    json_write_string(out, report->verdict->status);
    if (report->changed_while_checked)
        std::fputs(",\n  \"changed_while_checked\": true", out);
    std::fputs("\n}\n", out);
}
