// Selector matching on entry names.
#include "archive/selector.h"

#include <cstring>

int selector_matches(const char *selector, const char *name)
{
    size_t n = std::strlen(selector);
    while (n > 0 && selector[n - 1] == '/')
        n--;
    if (n == 0)
        return 1;
    // strncmp also stops a shorter name: its terminator differs from the selector.
    if (std::strncmp(name, selector, n) != 0)
        return 0;
    return name[n] == '\0' || name[n] == '/';
}

int any_selector_matches(const char *name, const char *const *selectors, int count)
{
    if (count == 0)
        return 1;
    for (int i = 0; i < count; i++)
        if (selector_matches(selectors[i], name))
            return 1;
    return 0;
}
