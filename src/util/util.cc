// Program name and the never-failing allocation wrappers.
#include "util/util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Each allocator hands a null result from the C library to out_of_memory, which exits, so callers
// need no null checks.
const char *progname = "ondrax";

void out_of_memory()
{
    std::fprintf(stderr, "%s: out of memory\n", progname);
    std::exit(exit_env);
}

void *must_alloc(size_t size)
{
    void *p = std::malloc(size ? size : 1);
    if (!p)
        out_of_memory();
    return p;
}

void *must_realloc(void *block, size_t size)
{
    // realloc to size 0 may free the block and return null, which would look like exhaustion.
    void *p = std::realloc(block, size ? size : 1);
    if (!p)
        out_of_memory();
    return p;
}

char *must_strdup(const char *text)
{
    size_t n = std::strlen(text) + 1;
    char *p = static_cast<char *>(must_alloc(n));
    std::memcpy(p, text, n);
    return p;
}
