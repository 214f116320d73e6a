// Fuzz target: selector matching.  The input is a selector and a name,
// separated by the first NUL byte.  The result must agree with a direct
// model of the rule: trailing slashes of the selector ignored, an empty
// selector matches everything, otherwise the name equals the selector or
// continues it with '/'.  A name lying below the selector matches too, and a
// list of selectors matches when one of them does.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "archive/selector.h"

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

int model(const std::string &selector, const std::string &name)
{
    size_t n = selector.size();
    while (n > 0 && selector[n - 1] == '/')
        n--;
    if (n == 0)
        return 1;
    if (name.compare(0, n, selector, 0, n) != 0 || name.size() < n)
        return 0;
    return name.size() == n || name[n] == '/';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string input(reinterpret_cast<const char *>(data), size);
    size_t cut = input.find('\0');
    const std::string selector = input.substr(0, cut);
    std::string name = cut == std::string::npos ? std::string() : input.substr(cut + 1);
    name = name.substr(0, name.find('\0'));

    int r = selector_matches(selector.c_str(), name.c_str());
    check(r == model(selector, name));
    check(selector_matches(selector.c_str(), selector.c_str()) == 1);
    const std::string below = selector + "/" + name;
    check(selector_matches(selector.c_str(), below.c_str()) == 1);

    const char *list[] = {name.c_str(), selector.c_str()};
    check(any_selector_matches(name.c_str(), list, 0) == 1);
    check(any_selector_matches(name.c_str(), list + 1, 1) == r);
    check(any_selector_matches(name.c_str(), list, 2) == 1);
    return 0;
}
