// Path helpers on '/'-separated byte strings.
//
// absolute_path asks realpath first.  When realpath refuses a path, the
// answer is the canonical form of the longest leading part of the path that
// realpath would accept, followed by the remaining components as written.
// That part is found in one walk over the components that repeats
// realpath's own steps (lstat of each name, a symbolic link's target walked
// in its place, "." and ".." on the canonical text, the same limits on length
// and links): one lstat per component, plus the components of at most 40
// link targets, however long the path, where asking realpath again for
// every shorter prefix would cost time quadratic in its length.
#include "mount/path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "util/raii.h"
#include "util/util.h"

namespace {

// realpath gives up after this many symbolic links in one path, as the
// kernel does.
constexpr int LINK_LIMIT = 40;

// A growable NUL-terminated byte string.
class text_buf {
public:
    text_buf() = default;
    text_buf(const text_buf &) = delete;
    text_buf &operator=(const text_buf &) = delete;

    const char *str() const { return text_.get() ? text_.get() : ""; }
    size_t size() const { return len_; }
    bool ends_with_slash() const { return len_ > 0 && text_.get()[len_ - 1] == '/'; }

    void append(const char *bytes, size_t n)
    {
        if (len_ + n + 1 > room_) {
            size_t room = room_ ? room_ : 64;
            while (room < len_ + n + 1)
                room *= 2;
            char *grown = static_cast<char *>(must_realloc(text_.get(), room));
            text_.release();
            text_.reset(grown);
            room_ = room;
        }
        std::memcpy(text_.get() + len_, bytes, n);
        len_ += n;
        text_.get()[len_] = '\0';
    }
    void assign(const text_buf &other)
    {
        truncate(0);
        append(other.str(), other.size());
    }
    void truncate(size_t n)
    {
        len_ = n;
        if (text_)
            text_.get()[n] = '\0';
    }
    // Appends one component: a '/' first unless the text is empty or ends
    // with one.
    void add_component(const char *name, size_t n)
    {
        if (len_ > 0 && !ends_with_slash())
            append("/", 1);
        append(name, n);
    }
    // The text as a new string.
    char *take() { return must_strdup(str()); }

private:
    owned_str text_;
    size_t len_ = 0, room_ = 0;
};

// The canonical form of the part of a path accepted so far.
struct walk {
    text_buf canon;
    bool is_dir = true;  // canon names a directory
    int links = 0;       // symbolic links followed in the whole walk

    // Takes one more component; false (and nothing changed) when realpath
    // would refuse the path that ends with it.
    bool step(const char *name, size_t n);
    // Takes every component of rel, a symbolic link's target relative to
    // canon; false when one is refused.
    bool steps(const char *rel);
};

bool walk::step(const char *name, size_t n)
{
    // An empty component (from "//" or a trailing '/') and "." keep the
    // directory; ".." takes its parent, by text, since canon holds no links.
    if (n == 0 || (n == 1 && name[0] == '.'))
        return is_dir;
    if (n == 2 && name[0] == '.' && name[1] == '.') {
        if (!is_dir)
            return false;
        const char *text = canon.str();
        const char *slash = std::strrchr(text, '/');
        canon.truncate(slash && slash != text ? static_cast<size_t>(slash - text) : 1);
        return true;
    }

    size_t parent_len = canon.size();
    canon.add_component(name, n);
    struct stat st;
    // A name as long as the limit would be refused by every service call.
    if (canon.size() >= PATH_MAX || lstat(canon.str(), &st) != 0) {
        canon.truncate(parent_len);
        return false;
    }
    if (!S_ISLNK(st.st_mode)) {
        is_dir = S_ISDIR(st.st_mode);
        return true;
    }

    char target[PATH_MAX + 1];
    ssize_t got = ++links > LINK_LIMIT ? -1 : readlink(canon.str(), target, PATH_MAX);
    canon.truncate(parent_len);
    if (got <= 0 || got >= PATH_MAX)
        return false;
    target[got] = '\0';
    // The target is walked from the link's directory (or from the root) on
    // a copy, so that a refused target leaves this walk as it was.
    walk sub;
    sub.links = links;
    if (target[0] == '/')
        sub.canon.append("/", 1);
    else
        sub.canon.assign(canon);
    bool ok = sub.steps(target[0] == '/' ? target + 1 : target);
    links = sub.links;
    if (!ok)
        return false;
    canon.assign(sub.canon);
    is_dir = sub.is_dir;
    return true;
}

bool walk::steps(const char *rel)
{
    for (;;) {
        const char *slash = std::strchr(rel, '/');
        size_t n = slash ? static_cast<size_t>(slash - rel) : std::strlen(rel);
        if (!step(rel, n))
            return false;
        if (!slash)
            return true;
        rel = slash + 1;
    }
}

} // namespace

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
    if (!path[0])
        return must_strdup(path);

    // The walk starts at the root or at the working directory; a relative
    // path whose first component is refused stays relative.
    walk w;
    const char *rest = path;
    bool accepting = true, took_any = path[0] == '/';
    if (path[0] == '/') {
        w.canon.append("/", 1);
        ++rest;
    } else {
        owned_str cwd(getcwd(nullptr, 0));
        if (cwd && std::strlen(cwd.get()) < PATH_MAX)
            w.canon.append(cwd.get(), std::strlen(cwd.get()));
        else
            accepting = false;
    }
    text_buf out;
    for (;;) {
        const char *slash = std::strchr(rest, '/');
        size_t n = slash ? static_cast<size_t>(slash - rest) : std::strlen(rest);
        if (accepting) {
            if (w.step(rest, n)) {
                took_any = true;
            } else {
                accepting = false;
                if (took_any)
                    out.assign(w.canon);
            }
        }
        // Past the accepted part, components are copied as written, joined
        // by one '/' each (a run of '/' gives one).
        if (!accepting)
            out.add_component(rest, n);
        if (!slash)
            break;
        rest = slash + 1;
    }
    if (accepting)
        return w.canon.take();
    return out.take();
}
