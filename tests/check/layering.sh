#!/usr/bin/env bash
# The include rule of the command (README, "Which library may use which"):
# io/ uses no other folder of src/check; walk/ uses io/; risk/ uses walk/;
# output/ uses walk/ and risk/; fleet/ uses output/ and io/; the run at the top uses them all.  Of the
# top's headers the folders may use options.h alone.  Of the codec, the
# command uses bch/bch.h and bch/stream.h only.
set -u
src=${1:-$(dirname "$0")/../../src}
status=0

# The folders of src/check that a folder may include besides itself.
may_use() {
  case $1 in
    io) echo "" ;;
    walk) echo "io" ;;
    risk) echo "walk io" ;;
    output) echo "walk risk io" ;;
    fleet) echo "output io" ;;
  esac
}

for dir in io walk risk output fleet; do
  allowed=" $dir $(may_use "$dir") "
  for file in "$src/check/$dir"/*; do
    while IFS= read -r inc; do
      case $inc in
        check/options.h) continue ;;
        check/*/*) sub=${inc#check/}; sub=${sub%%/*}
          [[ $allowed == *" $sub "* ]] && continue ;;
        check/*) ;;
        *) continue ;;
      esac
      echo "${file#"$src"/}: includes $inc"
      status=1
    done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
  done
done

while IFS= read -r hit; do
  echo "${hit#"$src"/}: the command uses only bch/bch.h and bch/stream.h of the codec"
  status=1
done < <(grep -rHn '^#include "bch/' "$src/check" "$src/main.cc" |
         grep -v -e '"bch/bch\.h"' -e '"bch/stream\.h"')

exit $status
