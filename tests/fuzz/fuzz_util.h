// Helpers shared by the fuzz targets: one temporary directory per fuzzing
// process, removed at exit, and writing fuzz bytes into files inside it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

// The process's temporary directory, made on first use.  Aborts when it
// cannot be made: a fuzz run without it would test nothing.
inline const std::string &fuzz_temp_dir()
{
    static const std::string dir = [] {
        const char *base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/ondrax_fuzz.XXXXXX";
        if (!mkdtemp(tmpl.data()))
            std::abort();
        return tmpl;
    }();
    // Registered after dir is complete, so it runs before dir is destroyed.
    static const bool cleanup = (std::atexit([] {
                                     std::error_code ec;
                                     std::filesystem::remove_all(dir, ec);
                                 }),
                                 true);
    (void)cleanup;
    return dir;
}

// Replaces the file at path with the given bytes; aborts on a write error.
inline void fuzz_write_file(const std::string &path, const uint8_t *data, size_t size)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f || (size && std::fwrite(data, 1, size, f) != size) || std::fclose(f) != 0)
        std::abort();
}
