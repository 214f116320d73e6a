// Path helpers: joining onto a base, and canonical absolute paths with the
// fallback for paths the platform refuses (components that do not exist,
// links that lead nowhere, names too long), checked against the fallback
// that asks realpath again for every shorter prefix.
#include "mount/path.h"

#include <gtest/gtest.h>

#include "fake_proc.h"

namespace {

// The fallback by definition: realpath of the path, else of its part before
// the last '/' (down to a first component, which stays as written), with the
// rest appended.
std::string prefix_by_prefix(const std::string &path)
{
    if (char *canon = realpath(path.c_str(), nullptr)) {
        std::string out = canon;
        std::free(canon);
        return out;
    }
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return path;
    std::string head = prefix_by_prefix(path.substr(0, slash));
    return head + (head.empty() || head.back() != '/' ? "/" : "") + path.substr(slash + 1);
}

TEST(Path, Join)
{
    struct {
        const char *path, *base, *want;
    } cases[] = {
        {"x", "/base", "/base/x"},       {"x", "/base/", "/base/x"}, {"/abs/y", "/base", "/abs/y"},
        {"x", "", "x"},                  {"x", nullptr, "x"},        {"", "/base", "/base/"},
        {"a/b", "/", "/a/b"},
    };
    for (const auto &c : cases) {
        cstr got(join_path(c.path, c.base));
        EXPECT_STREQ(got.get(), c.want) << c.path << " onto " << (c.base ? c.base : "(null)");
        EXPECT_NE(got.get(), c.path);
    }
}

TEST(Path, Absolute)
{
    temp_dir tmp;
    const std::string t = tmp.path();
    mkdir((t + "/real").c_str(), 0755);
    mkdir((t + "/real/sub").c_str(), 0755);
    symlink((t + "/real").c_str(), (t + "/link").c_str());
    scoped_cwd cd(t);
    struct {
        std::string in, want;
    } cases[] = {
        {t + "/real/./sub/..", t + "/real"},
        {"real/sub", t + "/real/sub"},
        {"link/sub", t + "/real/sub"},
        {t + "/real/missing", t + "/real/missing"},
        {t + "/real/m1/m2", t + "/real/m1/m2"},
        {t + "/link/m1/m2/", t + "/real/m1/m2/"},
        {t + "/real/sub/../m1", t + "/real/m1"},
        {"missing/x", "missing/x"}, // nothing accepted: relative stays relative
        {"missing", "missing"},
        {"/nonexistent_top_level_xyz", "/nonexistent_top_level_xyz"},
        {"/", "/"},
    };
    for (const auto &c : cases) {
        cstr got(absolute_path(c.in.c_str()));
        EXPECT_EQ(std::string(got.get()), c.want) << c.in;
        EXPECT_NE(got.get(), c.in.c_str());
    }
}

TEST(Path, AbsoluteOfTooLongPathFallsBack)
{
    temp_dir tmp;
    // The existing head canonicalises; the overlong missing tail is kept.
    std::string tail(PATH_MAX + 10, 'n');
    std::string in = tmp.path() + "/" + tail;
    cstr got(absolute_path(in.c_str()));
    EXPECT_EQ(std::string(got.get()), in);
}

// Every path of up to three components from a small tree of directories,
// files and links of every kind, absolute and relative, gives the result of
// the prefix-by-prefix definition.
TEST(Path, AbsoluteAgreesWithPrefixByPrefix)
{
    temp_dir tmp;
    const std::string t = tmp.path();
    mkdir((t + "/d").c_str(), 0755);
    mkdir((t + "/d/e").c_str(), 0755);
    write_file(t + "/d/f", "");
    const std::pair<const char *, std::string> links[] = {
        {"abs", t + "/d"}, {"rel", "d/e"},   {"up", ".."},        {"loop", "loop"},
        {"dang", "nowhere"}, {"tofile", "d/f"}, {"chain", "abs/e/"}, {"root", "/"},
    };
    for (const auto &[name, target] : links) {
        symlink(target.c_str(), (t + "/" + name).c_str());
        symlink(target.c_str(), (t + "/d/" + name).c_str());
    }
    const std::vector<std::string> parts = {"d",   "e",    "f",      "abs",   "rel", "up", "loop",
                                            "dang", "tofile", "chain", "root", "missing", ".", "..",
                                            "",   std::string(300, 'n')};
    std::vector<std::string> paths = {""};
    for (size_t begin = 0, depth = 0; depth < 3; ++depth) {
        size_t end = paths.size();
        for (size_t i = begin; i < end; ++i)
            for (const auto &p : parts)
                paths.push_back(paths[i] + (depth ? "/" : "") + p);
        begin = end;
    }
    scoped_cwd cd(t);
    size_t differ = 0;
    for (const auto &rel : paths) {
        for (const std::string &in : {rel, t + "/" + rel}) {
            cstr got(absolute_path(in.c_str()));
            std::string want = prefix_by_prefix(in);
            if (got.get() != want && ++differ <= 10)
                ADD_FAILURE() << "'" << in << "': '" << got.get() << "', want '" << want << "'";
        }
    }
    EXPECT_EQ(differ, 0u) << "of " << 2 * paths.size() << " paths";
}

// A 64 KiB path of nested components, real directories until the
// canonical part passes the path limit and missing ones after that:
// realpath fails on the path and on every prefix longer than the limit.
// One realpath call, then one walk down the components.  Asked again for
// every shorter prefix, the first shape took 1,965 realpath calls (2 s) and
// the second did not finish in minutes.
TEST(Path, AbsoluteOfDeepPathInOneWalk)
{
    struct {
        std::string name;
        int real, missing;
    } shapes[] = {{std::string(29, 'd'), 150, 1950}, {"d", 2100, 29900}};
    for (const auto &shape : shapes) {
        temp_dir tmp;
        deep_dirs deep(tmp.path(), shape.name, shape.real);
        std::string in = deep.path();
        for (int i = 0; i < shape.missing; ++i)
            in += "/" + shape.name;
        for (const std::string &path : {in, in + "/missing/x/"}) {
            long before = realpath_calls();
            cstr got(absolute_path(path.c_str()));
            EXPECT_EQ(realpath_calls() - before, 1) << shape.name;
            EXPECT_EQ(std::string(got.get()), path) << shape.name;
        }
    }
}

} // namespace
