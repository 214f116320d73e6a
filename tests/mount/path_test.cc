// Path helpers: joining onto a base, and canonical absolute paths with the
// fallback for paths the platform refuses (here: components that do not
// exist).
#include "mount/path.h"

#include <gtest/gtest.h>

#include "fake_proc.h"

namespace {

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

} // namespace
