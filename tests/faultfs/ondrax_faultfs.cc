// ondrax_faultfs: a FUSE file system for the media-error tests.  It serves one
// file, read-only and with direct_io so that every read reaches it, whose
// bytes are those of a backing file, except that a list of byte ranges cannot
// be read, as the bad sectors of a failing disk: a read that starts inside a
// range fails with EIO, and a read that starts before a range returns short,
// up to the range's first byte.  It can also change the file after a number
// of reads, as a writer beside the reader would.  Built for the tests, never
// installed.
//
// usage: ondrax_faultfs [--range RANGE]... [--eintr RANGE]... [--change CHANGE]
//                       [--ranges FILE] [--stats FILE] <file> <mount point>
//   The mount point holds one file, named as the backing file's last
//   component.
//   RANGE is WHERE:LENGTH, WHERE a byte offset or a place in the archive
//   that the backing file holds, optionally followed by +N or -N:
//     e<i>.header  first byte of entry i's header (entries count from 0)
//     e<i>.name    first byte of its name
//     e<i>.stored  first byte of its stored bytes
//     e<i>.end     one past its last stored byte (the next record)
//     end          the end marker
//   e.g. "e1.stored+1000:512", "e2.end-256:512", "40:8".
//   --eintr RANGE  the first read that reaches into RANGE fails with EINTR,
//                  as an interrupted read does; later reads there succeed
//   --change "N content RANGE" | "N size WHERE"
//                  after N reads have been served, the file changes: the
//                  bytes of RANGE read inverted, or the file ends at WHERE;
//                  either way its mtime and ctime move on (the backing file
//                  is never written)
//   --ranges FILE  ranges, one per line ('#' starts a comment); a line
//                  "eintr RANGE" is an --eintr range, one "change CHANGE"
//                  a --change
//   --stats FILE   at exit, write "reads N", "failed N", "short N",
//                  "interrupted N" lines: read requests served, failed with
//                  EIO, cut short, failed with EINTR
// It stays in the foreground and ends, unmounting, on SIGTERM or SIGINT or
// when the mount is taken away.  Exit status 77: FUSE cannot be used here;
// 2: bad arguments.
#define FUSE_USE_VERSION 31

#include <fcntl.h>
#include <fuse.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/crc32.h"
#include "support/fuse_serve.h"

namespace {

struct bad_range {
    uint64_t start, end; // [start, end)
};

int backing_fd = -1;
uint64_t backing_size = 0;
std::string file_name; // "/name" as FUSE sees it
std::vector<bad_range> ranges; // sorted, disjoint, not touching
std::vector<bad_range> interrupts; // each interrupts one read, then is spent
uint64_t reads = 0, failed = 0, cut_short = 0, interrupted = 0;

// The --change: after change_after reads, change_bytes read inverted (a
// content change) or the file ends at change_size (a size change).
struct file_change {
    bool set = false, done = false;
    uint64_t after = 0;
    bool resize = false;
    bad_range bytes{0, 0};
    uint64_t size = 0;
};
file_change change;

[[noreturn]] void usage_error(const std::string &why)
{
    std::fprintf(stderr, "ondrax_faultfs: %s\n", why.c_str());
    std::exit(2);
}

// Offsets of the places a range may name, from the archive in the backing
// file ("e3.stored" -> offset).  Only as much of the archive as can be
// walked is known.
std::map<std::string, uint64_t> archive_places(const char *path)
{
    std::map<std::string, uint64_t> places;
    FILE *f = std::fopen(path, "rb");
    if (!f)
        return places;
    uint32_t param;
    if (read_archive_header(f, &param) == 0) {
        for (int i = 0;; i++) {
            off_t at = ftello(f);
            entry_header h;
            int r = read_entry_header(f, &h);
            if (r == 1)
                places["end"] = static_cast<uint64_t>(at);
            if (r != 0)
                break;
            std::string e = "e" + std::to_string(i);
            uint64_t stored = static_cast<uint64_t>(ftello(f));
            places[e + ".header"] = static_cast<uint64_t>(at);
            places[e + ".name"] = static_cast<uint64_t>(at) + ENTRY_HEADER_SIZE;
            places[e + ".stored"] = stored;
            places[e + ".end"] = stored + h.stored_size;
            std::free(h.name);
            if (h.stored_size > static_cast<uint64_t>(INT64_MAX) ||
                fseeko(f, static_cast<off_t>(h.stored_size), SEEK_CUR) != 0)
                break;
        }
    }
    std::fclose(f);
    return places;
}

uint64_t number(const std::string &s, const std::string &range_text)
{
    char *end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    if (s.empty() || *end || errno || s[0] == '-')
        usage_error("bad range '" + range_text + "'");
    return v;
}

bad_range parse_range(const std::string &range_text, const std::map<std::string, uint64_t> &places)
{
    size_t colon = range_text.rfind(':');
    if (colon == std::string::npos)
        usage_error("bad range '" + range_text + "' (WHERE:LENGTH)");
    std::string where = range_text.substr(0, colon);
    uint64_t length = number(range_text.substr(colon + 1), range_text);
    size_t sign = where.find_first_of("+-");
    std::string base = where.substr(0, sign);
    uint64_t at;
    if (!base.empty() && base[0] == 'e') {
        auto it = places.find(base);
        if (it == places.end())
            usage_error("no place '" + base + "' in the archive");
        at = it->second;
    } else {
        at = number(base, range_text);
    }
    if (sign != std::string::npos) {
        uint64_t delta = number(where.substr(sign + 1), range_text);
        if (where[sign] == '+')
            at += delta;
        else if (delta > at)
            usage_error("range '" + range_text + "' begins before the file");
        else
            at -= delta;
    }
    return {at, at + length};
}

// Sorts the ranges and joins those that overlap or touch.
void normalise_ranges()
{
    std::sort(ranges.begin(), ranges.end(),
              [](const bad_range &a, const bad_range &b) { return a.start < b.start; });
    std::vector<bad_range> joined;
    for (const bad_range &r : ranges) {
        if (r.end <= r.start)
            continue;
        if (!joined.empty() && r.start <= joined.back().end)
            joined.back().end = std::max(joined.back().end, r.end);
        else
            joined.push_back(r);
    }
    ranges.swap(joined);
}

int op_getattr(const char *path, struct stat *st, struct fuse_file_info *)
{
    std::memset(st, 0, sizeof *st);
    st->st_uid = getuid();
    st->st_gid = getgid();
    if (std::strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (file_name != path)
        return -ENOENT;
    st->st_mode = S_IFREG | 0444;
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(backing_size);
    // A changed file was written: its times move on.
    st->st_mtim.tv_sec = st->st_ctim.tv_sec = change.done ? 1 : 0;
    return 0;
}

int op_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info *,
               enum fuse_readdir_flags)
{
    if (std::strcmp(path, "/") != 0)
        return -ENOTDIR;
    fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, file_name.c_str() + 1, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
}

int op_open(const char *path, struct fuse_file_info *fi)
{
    if (file_name != path)
        return -ENOENT;
    if ((fi->flags & O_ACCMODE) != O_RDONLY)
        return -EROFS;
    fi->direct_io = 1;
    fi->keep_cache = 0;
    return 0;
}

// A read inside a range fails; one that starts before the first range it
// would reach stops at that range's first byte.
int op_read(const char *path, char *buf, size_t size, off_t off, struct fuse_file_info *)
{
    if (file_name != path)
        return -ENOENT;
    if (change.set && !change.done && reads == change.after) {
        change.done = true;
        if (change.resize)
            backing_size = std::min(backing_size, change.size);
    }
    reads++;
    uint64_t at = static_cast<uint64_t>(off);
    for (bad_range &r : interrupts)
        if (r.start < at + size && at < r.end) {
            r = {0, 0};
            interrupted++;
            return -EINTR;
        }
    if (at >= backing_size || size == 0)
        return 0;
    uint64_t len = std::min<uint64_t>(size, backing_size - at);
    auto next = std::upper_bound(ranges.begin(), ranges.end(), at,
                                 [](uint64_t a, const bad_range &r) { return a < r.end; });
    if (next != ranges.end()) {
        if (next->start <= at) {
            failed++;
            return -EIO;
        }
        if (next->start < at + len) {
            len = next->start - at;
            cut_short++;
        }
    }
    uint64_t done = 0;
    while (done < len) {
        ssize_t n = pread(backing_fd, buf + done, len - done, static_cast<off_t>(at + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<uint64_t>(n);
    }
    if (change.done && !change.resize)
        for (uint64_t i = std::max(at, change.bytes.start);
             i < std::min(at + done, change.bytes.end); i++)
            buf[i - at] = static_cast<char>(~buf[i - at]);
    return static_cast<int>(done);
}

void *op_init(struct fuse_conn_info *, struct fuse_config *cfg)
{
    cfg->direct_io = 1;
    cfg->kernel_cache = 0;
    // Every stat is answered here, so that a change is seen at once.
    cfg->attr_timeout = 0;
    return nullptr;
}

void write_stats(const char *path)
{
    if (!path)
        return;
    FILE *f = std::fopen(path, "w");
    if (!f)
        return;
    std::fprintf(f, "reads %llu\nfailed %llu\nshort %llu\ninterrupted %llu\n",
                 static_cast<unsigned long long>(reads), static_cast<unsigned long long>(failed),
                 static_cast<unsigned long long>(cut_short),
                 static_cast<unsigned long long>(interrupted));
    std::fclose(f);
}

// Reads a --change value.
void parse_change(const std::string &text, const std::map<std::string, uint64_t> &places)
{
    size_t a = text.find(' '), b = a == std::string::npos ? a : text.find(' ', a + 1);
    if (b == std::string::npos)
        usage_error("bad change '" + text + "' (N content RANGE, or N size WHERE)");
    const std::string kind = text.substr(a + 1, b - a - 1), what = text.substr(b + 1);
    change.set = true;
    change.after = number(text.substr(0, a), text);
    if (kind == "content")
        change.bytes = parse_range(what, places);
    else if (kind == "size")
        change.size = parse_range(what + ":0", places).start;
    else
        usage_error("bad change '" + text + "' (N content RANGE, or N size WHERE)");
    change.resize = kind == "size";
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> specs, eintr_specs;
    std::string change_spec;
    std::vector<const char *> positional;
    const char *ranges_file = nullptr, *stats_file = nullptr;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        bool range = !std::strcmp(a, "--range"), eintr = !std::strcmp(a, "--eintr"),
             file = !std::strcmp(a, "--ranges"), stats = !std::strcmp(a, "--stats"),
             changes = !std::strcmp(a, "--change");
        if (range || eintr || file || stats || changes) {
            if (++i == argc)
                usage_error(std::string(a) + " needs a value");
            if (changes)
                change_spec = argv[i];
            else if (range || eintr)
                (range ? specs : eintr_specs).push_back(argv[i]);
            else
                (file ? ranges_file : stats_file) = argv[i];
        } else if (a[0] == '-') {
            usage_error(std::string("unknown option '") + a + "'");
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() != 2)
        usage_error("usage: ondrax_faultfs [--range RANGE]... [--ranges FILE] [--stats FILE] "
                    "[--change CHANGE] <file> <mount point>");
    if (ranges_file) {
        std::ifstream in(ranges_file);
        if (!in)
            usage_error(std::string(ranges_file) + ": cannot read");
        std::string line;
        while (std::getline(in, line)) {
            line = line.substr(0, line.find('#'));
            line.erase(0, line.find_first_not_of(" \t\r"));
            line.erase(line.find_last_not_of(" \t\r") + 1);
            if (line.rfind("eintr ", 0) == 0)
                eintr_specs.push_back(line.substr(6));
            else if (line.rfind("change ", 0) == 0)
                change_spec = line.substr(7);
            else if (!line.empty())
                specs.push_back(line);
        }
    }

    crc32_table_init();
    backing_fd = open(positional[0], O_RDONLY);
    struct stat st;
    if (backing_fd < 0 || fstat(backing_fd, &st) != 0) {
        std::fprintf(stderr, "ondrax_faultfs: %s: %s\n", positional[0], std::strerror(errno));
        return 2;
    }
    backing_size = static_cast<uint64_t>(st.st_size);
    std::string base = positional[0];
    file_name = "/" + base.substr(base.rfind('/') + 1);
    std::map<std::string, uint64_t> places = archive_places(positional[0]);
    for (const std::string &s : specs)
        ranges.push_back(parse_range(s, places));
    for (const std::string &s : eintr_specs)
        interrupts.push_back(parse_range(s, places));
    if (!change_spec.empty())
        parse_change(change_spec, places);
    normalise_ranges();

    char mnt[PATH_MAX];
    if (!realpath(positional[1], mnt)) {
        std::fprintf(stderr, "ondrax_faultfs: %s: %s\n", positional[1], std::strerror(errno));
        return 2;
    }
    struct fuse_operations ops = {};
    ops.init = op_init;
    ops.getattr = op_getattr;
    ops.readdir = op_readdir;
    ops.open = op_open;
    ops.read = op_read;
    int status = fuse_serve("ondrax_faultfs",
                            {argv[0], "-o", "fsname=ondrax_faultfs,subtype=ondrax_faultfs"}, ops,
                            mnt);
    write_stats(stats_file);
    return status;
}
