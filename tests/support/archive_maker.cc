// Archives for tests, written by the fixture tool.
#include "support/archive_maker.h"

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"

void make_archive(const std::string &path, const std::string &desc)
{
    temp_dir d;
    write_file(d / "desc", desc);
    run_result r = run({ONDRAX_FIXTURE_BIN, d / "desc", path});
    ASSERT_EQ(r.status, 0) << r.err;
}
