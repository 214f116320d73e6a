// Text and JSON reports.  Both print the same rows and totals; every byte of
// their output is fixed, so formats are spelled out literally here.
#include "check/report.h"

namespace {

// The header and the data rows share this format, so every column is a string: numbers are first
// turned into text cells, and a missing value can be shown as "-". The widths are minimums, so a
// path longer than 40 bytes pushes the rest of its row to the right instead of being cut.
const char row_format[] = "%-40s %5s %3s %10s %12s %12s %s\n";

using ull = unsigned long long;
using ll = long long;

} // namespace

// Computes no figures: rows, totals and verdict must be complete before the call, and opts
// supplies only the thresholds quoted in the messages.
void write_text_report(const check_rows *rows, const check_totals *totals,
                       const check_verdict *verdict, const check_options *opts)
{
    std::printf(row_format, "path", "poly", "t", "corrected", "total_bits", "ber", "status");
    for (const check_row &r : rows->rows) {
        // Cells are bounded: poly and t 7 bytes, corrected and total_bits 15,
        // ber 31; a longer text is cut.
        char poly[8] = "-", t[8] = "-", corrected[16] = "-", bits[16], ber[32] = "-";
        // Below 1 there are no code parameters to show, so both cells keep their dash. With poly 1
        // and t 8 they read "0001" and "8".
        if (r.t >= 1) {
            std::snprintf(poly, sizeof poly, "%04x", static_cast<unsigned>(r.poly));
            std::snprintf(t, sizeof t, "%d", r.t);
        }
        // Tested apart from t, so a row can name its code and still show dashes for corrected and
        // ber.
        if (r.measured) {
            std::snprintf(corrected, sizeof corrected, "%lld", static_cast<ll>(r.corrected));
            // Three significant digits: 0.00012345 prints as 0.000123, and 0.000012345 as
            // 1.23e-05.
            std::snprintf(ber, sizeof ber, "%.3g", r.ber);
        }
        // Filled for every row, measured or not, which is why this buffer alone has no dash to
        // start from.
        std::snprintf(bits, sizeof bits, "%llu", static_cast<ull>(r.stored_bits));
        std::printf(row_format, r.path, poly, t, corrected, bits, ber, r.status);
    }

    std::printf("%llu entries checked (%llu BCH, %llu no-ECC)\n", static_cast<ull>(totals->entries),
                static_cast<ull>(totals->bch_entries), static_cast<ull>(totals->no_ecc));
    std::printf("with errors: %llu, uncorrectable: %llu\n", static_cast<ull>(totals->with_errors),
                static_cast<ull>(totals->uncorrectable));
    std::printf("total corrected: %llu bits over %llu total stored bits\n",
                static_cast<ull>(totals->total_corrected), static_cast<ull>(totals->total_bits));
    if (verdict->has_overall) {
        std::printf("overall BER: %.3g", verdict->overall_ber);
        // A null worst_entry drops only the parenthesis; the newline is printed separately so that
        // the line ends either way.
        if (totals->worst_entry)
            std::printf(" (worst: %s %.3g)", totals->worst_entry, totals->worst_ber);
        std::printf("\n");
    } else {
        std::printf("overall BER: n/a (no decodable BCH entries)\n");
    }

    // Independent of the exit status test below, so a warning and a FAIL line can both appear.
    if (verdict->warned)
        std::printf("warning: overall BER %.3g exceeds --warn-ber %.3g\n", verdict->overall_ber,
                    opts->warn_ber);
    if (verdict->exit_status == 3) {
        if (totals->uncorrectable > 0)
            std::printf("FAIL: %llu uncorrectable entr%s \u2014 data-loss risk. Run ondrax_heal, "
                        "then ondrax -t to fully verify.\n",
                        static_cast<ull>(totals->uncorrectable),
                        totals->uncorrectable == 1 ? "y" : "ies");
        else
            std::printf("FAIL: overall BER %.3g exceeds --fail-ber %.3g. Run ondrax_heal, then "
                        "ondrax -t to fully verify.\n",
                        verdict->overall_ber, opts->fail_ber);
    }
    std::printf("BER = corrected bit errors / total stored bits (8 x stored size), as seen by the "
                "BCH decoder on the stored codeword. No-ECC entries cannot be measured.\n");
}

// Reads up to the terminating NUL, so text must not be null.
void json_write_string(FILE *out, const char *text)
{
    std::fputc('"', out);
    // Unsigned bytes matter: where char is signed, UTF-8 bytes from 0x80 up would be negative and
    // pass the control byte test below.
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

// Streams the document in key order. The totals are printed as passed, not summed from rows, so
// the caller must keep the two consistent.
void write_json_report(const char *archive_path, const check_row *rows, uint64_t entries,
                       uint64_t total_corrected, uint64_t total_bits, double overall_ber,
                       int has_overall, const char *worst_entry, double worst_ber,
                       uint64_t bch_entries, uint64_t no_ecc, uint64_t with_errors,
                       uint64_t uncorrectable, const char *status)
{
    FILE *out = stdout;
    std::fputs("{\n  \"archive\": ", out);
    json_write_string(out, archive_path);
    std::fputs(",\n  \"entries\": [", out);
    for (uint64_t i = 0; i < entries; i++) {
        const check_row &r = rows[i];
        // The comma goes before every entry but the first, so none trails the last one, which JSON
        // forbids.
        std::fprintf(out, "%s\n    {\"path\": ", i == 0 ? "" : ",");
        json_write_string(out, r.path);
        // Both keys are written in either case, so all entries have the same shape.
        if (r.t >= 1)
            std::fprintf(out, ", \"poly\": \"%04x\", \"t\": %d", static_cast<unsigned>(r.poly), r.t);
        else
            std::fputs(", \"poly\": null, \"t\": 0", out);
        std::fprintf(out, ", \"stored_bits\": %llu", static_cast<ull>(r.stored_bits));
        // Null keeps an unmeasured entry distinct from one measured with zero errors. Seventeen
        // significant digits let a reader recover the exact double, unlike the rounded text table.
        if (r.measured)
            std::fprintf(out, ", \"corrected\": %lld, \"ber\": %.17g", static_cast<ll>(r.corrected),
                         r.ber);
        else
            std::fputs(", \"corrected\": null, \"ber\": null", out);
        std::fputs(", \"status\": ", out);
        json_write_string(out, r.status);
        std::fputs("}", out);
    }
    // With no entries the array closes at once as []; otherwise the bracket goes on its own line.
    std::fprintf(out, "%s],\n  \"totals\": {\n", entries > 0 ? "\n  " : "");
    std::fprintf(out,
                 "    \"entries\": %llu, \"bch_entries\": %llu, \"no_ecc\": %llu, "
                 "\"with_errors\": %llu, \"uncorrectable\": %llu,\n",
                 static_cast<ull>(entries), static_cast<ull>(bch_entries),
                 static_cast<ull>(no_ecc), static_cast<ull>(with_errors),
                 static_cast<ull>(uncorrectable));
    std::fprintf(out, "    \"total_corrected\": %llu, \"total_bits\": %llu, ",
                 static_cast<ull>(total_corrected), static_cast<ull>(total_bits));
    if (has_overall)
        std::fprintf(out, "\"overall_ber\": %.17g, ", overall_ber);
    else
        std::fputs("\"overall_ber\": null, ", out);
    // worst_entry decides both keys, so worst_ber is ignored when it is null. Either branch ends
    // the totals object, hence no trailing comma.
    if (worst_entry) {
        std::fputs("\"worst_entry\": ", out);
        json_write_string(out, worst_entry);
        std::fprintf(out, ", \"worst_ber\": %.17g\n", worst_ber);
    } else {
        std::fputs("\"worst_entry\": null, \"worst_ber\": null\n", out);
    }
    std::fputs("  },\n  \"status\": ", out);
    json_write_string(out, status);
    std::fputs("\n}\n", out);
}
