// Temporary directories and whole-file helpers for tests.
#pragma once

#include <string>

// A fresh directory under $TMPDIR (else /tmp), by its canonical path.  The
// destructor removes it with everything in it, also where a test took away
// permissions.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;

    const std::string &path() const { return path_; }
    std::string operator/(const std::string &rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

// The whole content of a file; "" when it cannot be read.
std::string read_file(const std::string &path);
// Creates or replaces a file with exactly these bytes.
void write_file(const std::string &path, const std::string &bytes);
