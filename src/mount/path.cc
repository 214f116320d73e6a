// Path helpers on '/'-separated byte strings.
#include "mount/path.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "util/util.h"

char *join_path(const char *path, const char *base)
{
    if (path[0] == '/' || !base || !base[0])
        return must_strdup(path);
    size_t bl = std::strlen(base), pl = std::strlen(path);
    bool sep = base[bl - 1] != '/';
    char *out = static_cast<char *>(must_alloc(bl + sep + pl + 1));
    std::memcpy(out, base, bl);
    if (sep)
        out[bl] = '/';
    std::memcpy(out + bl + sep, path, pl + 1);
    return out;
}

char *absolute_path(const char *path)
{
    if (char *canon = realpath(path, nullptr)) {
        // The result must fit the platform's path limit, terminator included.
        if (std::strlen(canon) < PATH_MAX) {
            char *out = must_strdup(canon);
            std::free(canon);
            return out;
        }
        std::free(canon);
    }
    const char *slash = std::strrchr(path, '/');
    if (!slash || slash == path)
        return must_strdup(path);

    size_t head_len = static_cast<size_t>(slash - path);
    char *head = static_cast<char *>(must_alloc(head_len + 1));
    std::memcpy(head, path, head_len);
    head[head_len] = '\0';
    char *canon_head = absolute_path(head);
    std::free(head);

    const char *tail = slash + 1;
    size_t cl = std::strlen(canon_head), tl = std::strlen(tail);
    bool sep = cl == 0 || canon_head[cl - 1] != '/';
    char *out = static_cast<char *>(must_alloc(cl + sep + tl + 1));
    std::memcpy(out, canon_head, cl);
    if (sep)
        out[cl] = '/';
    std::memcpy(out + cl + sep, tail, tl + 1);
    std::free(canon_head);
    return out;
}
