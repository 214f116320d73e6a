// Owning handles for C resources: files, directories and malloc'd blocks.
#pragma once

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

struct file_closer {
    void operator()(FILE *f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

struct dir_closer {
    void operator()(DIR *d) const { closedir(d); }
};
using dir_ptr = std::unique_ptr<DIR, dir_closer>;

struct free_deleter {
    void operator()(void *p) const { std::free(p); }
};
// A block from malloc or must_alloc, such as a returned string.
template <typename T>
using malloc_ptr = std::unique_ptr<T, free_deleter>;
using owned_str = malloc_ptr<char>;
