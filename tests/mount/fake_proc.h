// Test helpers: a fake process tree standing for /proc (<pid>/cmdline,
// <pid>/cwd, <pid>/status), owned C strings and a scoped working directory.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"

struct c_free {
    void operator()(void *p) const { std::free(p); }
};
using cstr = std::unique_ptr<char, c_free>;

// A directory that stands for /proc.  Each process gets a cmdline file with
// its arguments NUL-terminated, a cwd link (none when cwd is null, as for a
// process that has ended) and a status file (none when uid is negative).
class fake_proc {
public:
    const std::string &root() const { return dir_.path(); }

    void add_raw(const std::string &pid, const std::string &cmdline_bytes, const char *cwd = "/",
                 long uid = 0)
    {
        std::string d = dir_ / pid;
        mkdir(d.c_str(), 0755);
        write_file(d + "/cmdline", cmdline_bytes);
        if (cwd && symlink(cwd, (d + "/cwd").c_str()) != 0)
            std::abort();
        if (uid >= 0) {
            std::string u = std::to_string(uid);
            write_file(d + "/status", "Name:\tx\nUmask:\t0022\nUid:\t" + u + "\t" + u + "\t" + u + "\t" +
                                          u + "\nGid:\t0\t0\t0\t0\n");
        }
    }

    void add(const std::string &pid, const std::vector<std::string> &args, const char *cwd = "/",
             long uid = 0)
    {
        std::string bytes;
        for (const auto &a : args)
            bytes += a + '\0';
        add_raw(pid, bytes, cwd, uid);
    }

    // Numeric entries in the order the directory lists them.
    std::vector<std::string> listing() const
    {
        std::vector<std::string> out;
        DIR *d = opendir(root().c_str());
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] >= '0' && e->d_name[0] <= '9')
                out.push_back(e->d_name);
        closedir(d);
        return out;
    }

private:
    temp_dir dir_;
};

// Changes the working directory for the lifetime of the object.
class scoped_cwd {
public:
    explicit scoped_cwd(const std::string &to)
    {
        if (!getcwd(old_, sizeof old_) || chdir(to.c_str()) != 0)
            std::abort();
    }
    ~scoped_cwd()
    {
        if (chdir(old_) != 0)
            std::abort();
    }

private:
    char old_[PATH_MAX];
};

