// Temporary directories and whole-file helpers for tests.
#include "support/temp_dir.h"

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;

temp_dir::temp_dir()
{
    const char *root = std::getenv("TMPDIR");
    std::string tmpl = std::string(root && *root ? root : "/tmp") + "/ondrax_test.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    char real[PATH_MAX];
    if (!mkdtemp(buf.data()) || !realpath(buf.data(), real))
        std::abort();
    path_ = real;
}

temp_dir::~temp_dir()
{
    // Give back what a test took away, so that everything can be removed;
    // the iterator enters a directory only after its permissions are set.
    std::error_code ec, perm_ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, perm_ec);
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
         it.increment(ec))
        if (!it->is_symlink(perm_ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, perm_ec);
    fs::remove_all(path_, ec);
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
