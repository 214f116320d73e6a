// Test helpers: a fake process tree standing for /proc (<pid>/cmdline,
// <pid>/cwd, <pid>/status), owned C strings, a scoped working directory, a
// chain of nested directories deeper than any path, and the count of
// realpath calls.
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

// Calls of realpath so far in this test program (realpath_seam.cc).
long realpath_calls();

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

// A chain of count nested directories, each called name, made under root
// and removed when the object goes.  It may go far deeper than any path the
// system accepts, so it is walked with chdir one level at a time.
class deep_dirs {
public:
    deep_dirs(const std::string &root, const std::string &name, int count)
        : root_(root), name_(name), count_(count)
    {
        scoped_cwd cd(root_);
        for (int i = 0; i < count_; ++i)
            if (mkdir(name_.c_str(), 0755) != 0 || chdir(name_.c_str()) != 0)
                std::abort();
    }
    ~deep_dirs()
    {
        scoped_cwd cd(root_);
        for (int i = 0; i < count_; ++i)
            if (chdir(name_.c_str()) != 0)
                std::abort();
        for (int i = 0; i < count_; ++i)
            if (chdir("..") != 0 || rmdir(name_.c_str()) != 0)
                std::abort();
    }
    deep_dirs(const deep_dirs &) = delete;
    deep_dirs &operator=(const deep_dirs &) = delete;

    // root, then "/" and name count times.
    std::string path() const
    {
        std::string p = root_;
        for (int i = 0; i < count_; ++i)
            p += "/" + name_;
        return p;
    }

private:
    std::string root_, name_;
    int count_;
};
