// A file's pages in the page cache, seen from outside the checker.
#pragma once

#include <string>
#include <vector>

// The residency of every page of path, 1 or 0 (mincore on a mapping that is
// never touched, so that looking brings nothing in); empty when it cannot
// be told.
std::vector<unsigned char> pages_of(const std::string &path);

// Pages of path in the page cache; -1 when it cannot be told.
long resident_pages(const std::string &path);

// Writes the file back and drops its pages; false where they stay (tmpfs
// keeps a file's only copy in the page cache).
bool evict(const std::string &path);
