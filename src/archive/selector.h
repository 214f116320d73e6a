// Entry selectors: an exact entry path, or a directory prefix whose next byte
// in the name is '/'.  Trailing '/' bytes of a selector are ignored.
#pragma once

// 1 when the selector matches the name, else 0.  An empty selector, or one of
// slashes only, matches every name.
int selector_matches(const char *selector, const char *name);

// 1 when count is 0 or any selector matches the name, else 0.
int any_selector_matches(const char *name, const char *const *selectors, int count);
