#!/usr/bin/env bash
# A tree with a mount of ondrax_mount inside: the mount is not descended into
# (a file in it that begins with the archive magic is never listed), the
# archive it serves is checked once through its own path, and a mount point
# named with --recursive is checked as without the option.
# usage: mount_in_tree.sh <ondrax_check> <ondrax_fixture> <ondrax_mount>
set -u
check=$1 fixture=$2 daemon=$3
[ -r /dev/fuse ] && [ -w /dev/fuse ] || { echo "SKIP: no access to /dev/fuse"; exit 77; }
work=$(mktemp -d)
dir=$(cd "$work" && pwd -P)
pid=""
cleanup() {
  if [ -n "$pid" ]; then
    fusermount3 -u -q "$dir/tree/mnt" 2>/dev/null || umount "$dir/tree/mnt" 2>/dev/null ||
      umount -l "$dir/tree/mnt" 2>/dev/null
    for _ in $(seq 500); do kill -0 "$pid" 2>/dev/null || break; sleep 0.01; done
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
cd "$dir" || exit 1
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

mkdir -p tree/mnt tree/sub
printf 'header\nentry ok.bin bch=11 random=300\nend\n' >a.desc
printf 'header\nentry inner.ondrax data=ONDXlooks-like-an-archive\nentry ok.bin bch=11 random=200\nend\n' >served.desc
"$fixture" a.desc tree/a.ondrax && "$fixture" served.desc tree/sub/served.ondrax || exit 1
"$daemon" -f tree/sub/served.ondrax tree/mnt >daemon.log 2>&1 &
pid=$!
for _ in $(seq 500); do
  grep -q " $dir/tree/mnt fuse.ondrax_mount " /proc/mounts && break
  kill -0 "$pid" 2>/dev/null || { echo "SKIP: the mount was refused: $(cat daemon.log)"; pid=""; exit 77; }
  sleep 0.01
done
grep -q " $dir/tree/mnt fuse.ondrax_mount " /proc/mounts || { echo "the mount did not come up"; exit 1; }

"$check" tree --recursive --json >out.json 2>err.txt
code=$?
[ "$code" = 0 ] || fail "tree: exit $code: $(cat err.txt)"
[ "$(jq -r '[.archives[].path] | join(" ")' out.json)" = "tree/a.ondrax tree/sub/served.ondrax" ] ||
  fail "tree: archives $(jq -c '[.archives[].path]' out.json)"
[ "$(jq .summary.skipped_files out.json)" = 0 ] || fail "tree: the mount was descended into"

# The mount point itself: its archive, as a run on the mount point prints it.
"$check" tree/mnt --recursive >out.txt 2>err.txt
[ "$(sed -n 1p out.txt)" = "archive: tree/mnt" ] || fail "mount point: $(head -1 out.txt)"
[ "$(sed -n '2,/^$/p' out.txt)" = "$("$check" tree/mnt)" ] || fail "mount point: part differs"

[ $fails = 0 ] && echo "all mount checks passed"
[ $fails = 0 ]
