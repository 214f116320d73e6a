// Fuzz target: one whole checker run on an archive file holding the fuzz
// input, once with the text report and once with --json (both with --margin
// when the input's last byte is odd, with --risk when its bit 1 is set).  Both
// runs must end with status 0, 2 or 3 and agree on it, and whatever the JSON
// run prints must be one well-formed JSON document.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../fuzz_util.h"
#include "check/check.h"
#include "json_check.h"

namespace {

std::string archive_path;
std::string stdout_path;

// Runs the checker with the given arguments after the path; standard output
// (a file in the temp dir) is emptied first and read back into *out.
int run_checker(std::vector<std::string> args, std::string *out)
{
    std::fflush(stdout);
    if (ftruncate(STDOUT_FILENO, 0) != 0 || lseek(STDOUT_FILENO, 0, SEEK_SET) != 0)
        std::abort();
    args.insert(args.begin(), {"ondrax_check", archive_path});
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int status = check_main(static_cast<int>(args.size()), argv.data());
    std::fflush(stdout);

    out->clear();
    FILE *f = std::fopen(stdout_path.c_str(), "rb");
    if (!f)
        std::abort();
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out->append(buf, n);
    std::fclose(f);
    return status;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    archive_path = fuzz_temp_dir() + "/fuzz.ondrax";
    stdout_path = fuzz_temp_dir() + "/stdout";
    // The reports go to a file so that the JSON can be checked; libFuzzer's
    // own output is on standard error.
    int fd = open(stdout_path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0)
        std::abort();
    close(fd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_write_file(archive_path, data, size);
    bool margin = size > 0 && (data[size - 1] & 1);
    bool risk = size > 0 && (data[size - 1] & 2);

    std::string text, json;
    std::vector<std::string> extra;
    if (margin)
        extra.push_back("--margin");
    if (risk)
        extra.push_back("--risk");
    int text_status = run_checker(extra, &text);
    extra.push_back("--json");
    int json_status = run_checker(extra, &json);

    if (text_status != 0 && text_status != 2 && text_status != 3)
        std::abort();
    if (json_status != text_status)
        std::abort();
    if (!json.empty() && !json_well_formed(json.data(), json.size()))
        std::abort();
    // A completed walk always reports; only the early stops print nothing.
    if (text_status == 0 && (text.empty() || json.empty()))
        std::abort();
    return 0;
}
