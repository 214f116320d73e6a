// bchgen: writes the generator polynomial table to standard output, or to the
// file named by its one argument.  Regenerate with
//   bchgen src/bch/field/generator_bits.cc
#include <cstdio>

#include "bchgen.h"

int main(int argc, char **argv)
{
    if (argc > 2) {
        std::fprintf(stderr, "usage: bchgen [OUTPUT]\n");
        return 1;
    }
    std::string text = bchgen_render_source(bchgen_generator_bits());
    FILE *f = argc == 2 ? std::fopen(argv[1], "w") : stdout;
    if (!f) {
        std::perror(argv[1]);
        return 1;
    }
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (f != stdout)
        ok = std::fclose(f) == 0 && ok;
    if (!ok) {
        std::fprintf(stderr, "bchgen: write failed\n");
        return 1;
    }
    return 0;
}
