// Archives for tests, written by the project's fixture tool from a
// description (the format is documented at the top of ondrax_fixture.cc).
#pragma once

#include <string>

// Writes the archive that desc describes to path.  A failure of the fixture
// tool is a fatal test failure (check with ASSERT_NO_FATAL_FAILURE where the
// caller must stop).
void make_archive(const std::string &path, const std::string &desc);
