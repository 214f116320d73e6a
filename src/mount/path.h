// Path helpers: canonical absolute paths and joining onto a base directory.
#pragma once

// A new string: path itself when it is absolute or base is null or empty,
// else base, one '/' unless base ends with one, and path.
char *join_path(const char *path, const char *base);

// A new string: the absolute canonical form of path (relative to the working
// directory).  When the platform refuses the path (it does not exist, or the
// result is too long), the longest leading part it accepts is canonicalised
// and the rest is appended as written (a run of '/' as one).  The cost
// stays linear in the length of path.
char *absolute_path(const char *path);
