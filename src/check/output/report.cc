// Text and JSON reports.  Both print the same rows and totals; every byte of
// their output is fixed, so formats are spelled out literally here.  The
// codeword margin (--margin) only ever adds: a section after the text
// report's closing line, keys after the last key of a JSON row or of the
// totals, so a reader of the plain form sees it unchanged.
#include "check/output/report.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "check/output/number_format.h"
#include "check/output/row_lines.h"
#include "check/output/terminal.h"
#include "check/output/verdict_lines.h"
#include "check/risk/entry_risk.h"
#include "util/util.h"

namespace {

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
            std::printf(unreadable_format, shown_name(ru.path, report->terminal, &name), offset,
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
    for_each_row(report->rows, [&](const check_row &r, uint64_t) {
        bool corrections = r.measured ? r.corrected > 0 : r.codeword_hist && r.worst_codeword > 0;
        if (!corrections && r.failed_codewords == 0)
            return;
        if (!header) {
            std::printf(margin_format, "path", "worst", "at_risk");
            header = true;
        }
        // Bounded like the table's cells: 15 bytes each.
        char worst[16], at_risk[16];
        std::snprintf(worst, sizeof worst, "%u/%d", static_cast<unsigned>(r.worst_codeword), r.t);
        std::snprintf(at_risk, sizeof at_risk, "%llu", static_cast<ull>(r.at_risk));
        std::printf(margin_format, shown_name(r.path, report->terminal, &name), worst, at_risk);
    });
    std::printf("codewords at risk: %llu of %llu decoded\n",
                static_cast<ull>(totals->at_risk_codewords), static_cast<ull>(totals->codewords));
    // Few rows have failed codewords; those that do are among the rows that
    // count into the total.
    if (totals->failed_codewords > 0)
        for_each_row(report->rows, [&](const check_row &r, uint64_t index) {
            if (r.failed_codewords == 0)
                return;
            const row_unreadable *ru = find_unreadable(report->rows, index);
            std::printf("uncorrectable: %s: %llu of %llu codewords failed, the first at archive "
                        "offset %llu\n",
                        shown_name(r.path, report->terminal, &name),
                        static_cast<ull>(r.failed_codewords),
                        static_cast<ull>(r.failed_codewords + r.codewords +
                                         (ru ? ru->lost_codewords : 0)),
                        static_cast<ull>(r.first_failed_offset));
        });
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

// The report's table: printf's "%-40s %5s %3s %10s %12s %12s %s".
const column table_columns[] = {{"path", -40}, {"poly", 5},  {"t", 3},     {"corrected", 10},
                                {"total_bits", 12}, {"ber", 12}, {"status", 0}};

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
    // The line's length first, then its bytes filled in one piece of the
    // string: appends of a few bytes each would cost more than the figures.
    size_t pads[N], len = N; // the blanks between cells, and the newline
    for (size_t i = 0; i < N; i++) {
        const int w = columns[i].width;
        const size_t width = static_cast<size_t>(w < 0 ? -w : w);
        pads[i] = cells[i].len < width ? width - cells[i].len : 0;
        len += pads[i] + cells[i].len;
    }
    const size_t at = lines->size();
    lines->resize(at + len);
    char *p = lines->data() + at;
    for (size_t i = 0; i < N; i++) {
        if (i > 0)
            *p++ = ' ';
        if (columns[i].width > 0) {
            std::memset(p, ' ', pads[i]);
            p += pads[i];
        }
        std::memcpy(p, cells[i].text, cells[i].len);
        p += cells[i].len;
        if (columns[i].width < 0) {
            std::memset(p, ' ', pads[i]);
            p += pads[i];
        }
    }
    *p = '\n';
}

// The titles of the columns as one line of put_row.
template <size_t N> void put_titles(std::string *lines, const column (&columns)[N])
{
    cell titles[N];
    for (size_t i = 0; i < N; i++)
        titles[i] = {columns[i].title, std::strlen(columns[i].title)};
    put_row(lines, titles, columns);
}

// Each decoded entry's risk figures, the pool's, where the errors cluster a
// warning, and the closing line.
// A decoded entry's line of the risk table, a row_put; context: the report.
void put_risk_line(std::string *out, const check_row &r, uint64_t, const void *context)
{
    if (!row_has_risk(r))
        return;
    thread_local std::string name;
    const row_risk rr = row_risk_figures(r);
    char upper[32], failed[32], uber[32], lower[32], uber_lower[32];
    const char *path = shown_name(r.path, static_cast<const check_report *>(context)->terminal,
                                  &name);
    const cell cells[] = {{path, std::strlen(path)},
                          {upper, format_3g(upper, rr.rber_upper)},
                          {failed, format_3g(failed, rr.expected_failed)},
                          {uber, format_3g(uber, rr.uber)},
                          {lower, format_3g(lower, rr.rber_lower)},
                          {uber_lower, format_3g(uber_lower, rr.uber_lower)}};
    put_row(out, cells, risk_columns);
}

// Each decoded entry's risk figures (under the titles, where there are any),
// the pool's, where the errors cluster a warning, and the closing line.
void write_risk_section(const check_report *report)
{
    const risk_totals &pool = report->totals->risk;
    std::string titles;
    put_titles(&titles, risk_columns);
    write_row_lines(report->rows, report->opts->jobs, titles, put_risk_line, report);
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

// The rows' lines are built by hand into one buffer, written out in large
// pieces: printf's parsing would cost more than the figures, on reports of
// millions of lines.
void put_u64(std::string *out, uint64_t v)
{
    char text[24];
    out->append(text, format_u64(text, v));
}

void put_17g(std::string *out, double v)
{
    char text[32];
    out->append(text, format_17g(text, v));
}

// A code id as "%04x" writes it.
void put_poly(char *out, uint16_t poly)
{
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 4; i++)
        out[i] = hex[(poly >> (12 - 4 * i)) & 15];
}

// text as json_write_string writes it.
void put_json_string(std::string *out, const char *text)
{
    *out += '"';
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++) {
        switch (*p) {
        case '\t': *out += "\\t"; break;
        case '\n': *out += "\\n"; break;
        case '\r': *out += "\\r"; break;
        case '"': *out += "\\\""; break;
        case '\\': *out += "\\\\"; break;
        default:
            if (*p < 0x20) {
                static const char hex[] = "0123456789abcdef";
                *out += "\\u00";
                *out += hex[*p >> 4];
                *out += hex[*p & 15];
            } else {
                *out += static_cast<char>(*p);
            }
        }
    }
    *out += '"';
}

// A row's "risk" key, as "%llu" and "%.17g" give its numbers.
void put_json_row_risk(std::string *out, const check_row &r)
{
    if (!row_has_risk(r)) {
        *out += ", \"risk\": null";
        return;
    }
    const row_risk rr = row_risk_figures(r);
    *out += ", \"risk\": {\"codeword_bits\": ";
    put_u64(out, rr.codeword_bits);
    *out += ", \"rber_upper\": ";
    put_17g(out, rr.rber_upper);
    *out += ", \"expected_failed_codewords\": ";
    put_17g(out, rr.expected_failed);
    *out += ", \"uber\": ";
    put_17g(out, rr.uber);
    *out += ", \"rber_lower\": ";
    put_17g(out, rr.rber_lower);
    *out += ", \"uber_lower\": ";
    put_17g(out, rr.uber_lower);
    *out += '}';
}

void put_json_row_margin(std::string *out, const check_row &r)
{
    if (!r.codeword_hist) {
        *out += ", \"worst_codeword\": null, \"at_risk_codewords\": null, "
                "\"codeword_hist\": null, \"failed_codewords\": null, "
                "\"first_failed_offset\": null";
        return;
    }
    *out += ", \"worst_codeword\": ";
    put_u64(out, r.worst_codeword);
    *out += ", \"at_risk_codewords\": ";
    put_u64(out, r.at_risk);
    *out += ", \"codeword_hist\": [";
    for (int k = 0; k <= r.t; k++) {
        if (k > 0)
            *out += ", ";
        put_u64(out, r.codeword_hist[k]);
    }
    *out += "], \"failed_codewords\": ";
    put_u64(out, r.failed_codewords);
    *out += ", \"first_failed_offset\": ";
    if (r.failed_codewords > 0)
        put_u64(out, r.first_failed_offset);
    else
        *out += "null";
}

// The read-error keys of a row; ru is its read errors, or null.
void put_json_row_unreadable(std::string *out, const check_row &r, const row_unreadable *ru)
{
    if (!r.read_checked) {
        *out += ", \"unreadable_bytes\": null";
    } else {
        *out += ", \"unreadable_bytes\": ";
        put_u64(out, ru ? ru->bytes : 0);
    }
    if (ru) {
        *out += ", \"first_unreadable_offset\": ";
        put_u64(out, ru->ranges[0].offset);
    } else {
        *out += ", \"first_unreadable_offset\": null";
    }
}

// One row's object, from "{" to "}": the keys of the plain form, then those
// of the options that add some, in the order of the header's list.
void put_json_row(std::string *out, const check_options *opts, const check_row &r,
                  const row_unreadable *ru)
{
    *out += "{\"path\": ";
    put_json_string(out, r.path);
    if (r.t >= 1) {
        char poly[4];
        put_poly(poly, r.poly);
        *out += ", \"poly\": \"";
        out->append(poly, 4);
        *out += "\", \"t\": ";
        put_u64(out, static_cast<uint64_t>(r.t));
    } else {
        *out += ", \"poly\": null, \"t\": 0";
    }
    *out += ", \"stored_bits\": ";
    put_u64(out, r.stored_bits);
    if (r.measured) {
        *out += ", \"corrected\": ";
        put_u64(out, static_cast<uint64_t>(r.corrected));
        *out += ", \"ber\": ";
        put_17g(out, r.ber);
    } else {
        *out += ", \"corrected\": null, \"ber\": null";
    }
    *out += ", \"status\": ";
    put_json_string(out, r.status);
    if (opts->margin)
        put_json_row_margin(out, r);
    if (opts->keep_going)
        put_json_row_unreadable(out, r, ru);
    if (opts->risk)
        put_json_row_risk(out, r);
    *out += '}';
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

// The table's line of row r; name: room for its shown name.
void put_table_row(std::string *lines, const check_row &r, bool terminal, std::string *name)
{
    // Cells are bounded: poly and t 7 bytes, corrected and total_bits 15,
    // ber 31; a longer text is cut.
    char poly[8], t[24], corrected[24], bits[24], ber[32];
    cell c_poly{"-", 1}, c_t{"-", 1}, c_corrected{"-", 1}, c_ber{"-", 1};
    if (r.t >= 1) {
        put_poly(poly, r.poly);
        c_poly = {poly, 4};
        c_t = {t, std::min<size_t>(format_u64(t, static_cast<uint64_t>(r.t)), 7)};
    }
    if (r.measured) {
        c_corrected = {corrected,
                       std::min<size_t>(format_u64(corrected, static_cast<uint64_t>(r.corrected)), 15)};
        c_ber = {ber, format_3g(ber, r.ber)};
    }
    const char *path = shown_name(r.path, terminal, name);
    const cell cells[] = {{path, std::strlen(path)},
                          c_poly,
                          c_t,
                          c_corrected,
                          {bits, std::min<size_t>(format_u64(bits, r.stored_bits), 15)},
                          c_ber,
                          {r.status, std::strlen(r.status)}};
    put_row(lines, cells, table_columns);
}

// put_table_row as a row_put; context: the report.
void put_table_line(std::string *out, const check_row &r, uint64_t, const void *context)
{
    thread_local std::string name;
    put_table_row(out, r, static_cast<const check_report *>(context)->terminal, &name);
}

// A row of the JSON report's entries, a row_put; context: the report.
void put_json_line(std::string *out, const check_row &r, uint64_t index, const void *context)
{
    const check_report *report = static_cast<const check_report *>(context);
    *out += index == 0 ? "\n    " : ",\n    ";
    put_json_row(out, report->opts, r, find_unreadable(report->rows, index));
}

} // namespace

void write_text_report(const check_report *report)
{
    const check_totals *totals = report->totals;
    const check_verdict *verdict = report->verdict;
    const check_options *opts = report->opts;
    std::string name;
    std::string titles;
    put_titles(&titles, table_columns);
    std::fwrite(titles.data(), 1, titles.size(), stdout);
    write_row_lines(report->rows, opts->jobs, "", put_table_line, report);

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
    // The reference of put_json_string, which the rows use.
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
    const check_rows *rows = report->rows;
    write_row_lines(rows, report->opts->jobs, "", put_json_line, report);
    std::fputs(row_count(rows) == 0 ? "],\n  \"totals\": {\n" : "\n  ],\n  \"totals\": {\n", out);
    write_json_totals(out, report);
    std::fputs("\n  },\n  \"status\": ", out);
    json_write_string(out, report->verdict->status);
    if (report->changed_while_checked)
        std::fputs(",\n  \"changed_while_checked\": true", out);
    std::fputs("\n}\n", out);
}
