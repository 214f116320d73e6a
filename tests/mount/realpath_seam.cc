// Counts the calls of realpath made by the code under test: this definition
// takes the place of the C library's for the whole test program and hands
// every call on to it.
#include <dlfcn.h>
#include <stdlib.h>

#include <atomic>

namespace {
std::atomic<long> calls{0};
}

long realpath_calls()
{
    return calls.load();
}

extern "C" char *realpath(const char *__restrict path, char *__restrict resolved) noexcept
{
    using service = char *(*)(const char *, char *);
    static const service next = reinterpret_cast<service>(dlsym(RTLD_NEXT, "realpath"));
    ++calls;
    return next(path, resolved);
}
