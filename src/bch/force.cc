// bch_force_paths (force.h): every stage's path checked first, then each
// stage told its own.
#include "bch/force.h"

#include "bch/damaged/roots.h"
#include "bch/intact/remainder_fast.h"
#include "bch/intact/short_block.h"

int bch_force_paths(const bch_forced_paths &paths)
{
    if ((paths.remainder != BCH_REMAINDER_AUTO && !bch_remainder_engine_of(paths.remainder)) ||
        !bch_short_impl_available(paths.short_block) || !bch_root_impl_available(paths.roots))
        return -1;
    bch_remainder_impl_take(paths.remainder);
    bch_short_impl_take(paths.short_block);
    bch_root_impl_take(paths.roots);
    return 0;
}
