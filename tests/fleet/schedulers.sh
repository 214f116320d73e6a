#!/usr/bin/env bash
# The command lines of the README's scheduler examples, their N shards run
# side by side on one machine: disjoint, and merged equal to one unsharded run.
# usage: schedulers.sh <ondrax_check> <ondrax_fixture>
set -u
check=$1 fixture=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

printf 'header\nentry ok.bin bch=11 random=300\nentry w.bin bch=11 random=600 flips=1 blocks=1\nend\n' >a.desc
"$fixture" a.desc one.ondrax || exit 1
for d in 0 1 2 3 4; do
  mkdir -p "srv/archives/d$d"
  for i in 0 1 2 3 4 5; do cp one.ondrax "srv/archives/d$d/a$i.ondrax"; done
done
echo text >srv/archives/d0/notes.txt
"$check" srv/archives --recursive --json >all.json
N=4

# Kubernetes Indexed Job / Slurm job array: the index in the environment.
for K in $(seq 0 $((N - 1))); do
  JOB_COMPLETION_INDEX=$K sh -c '"$0" srv/archives --recursive --shard "$JOB_COMPLETION_INDEX/$1" --json >"k8s-$JOB_COMPLETION_INDEX.json"' "$check" $N &
done
wait
for K in $(seq 0 $((N - 1))); do
  SLURM_ARRAY_TASK_ID=$K sh -c '"$0" srv/archives --recursive --shard "$SLURM_ARRAY_TASK_ID/$1" --json >"slurm-$SLURM_ARRAY_TASK_ID.json"' "$check" $N &
done
wait
# xargs -P on one host.
seq 0 $((N - 1)) | xargs -P $N -I{} sh -c '"$0" srv/archives --recursive --shard {}/'$N' --json >xargs-{}.json' "$check"
forms="k8s slurm xargs"
# GNU parallel, where it is installed (moreutils has a parallel of its own).
if parallel --version 2>/dev/null | grep -q 'GNU parallel'; then
  parallel -j $N "$check" srv/archives --recursive --shard {}/$N --json '>' parallel-{}.json ::: $(seq 0 $((N - 1)))
  forms+=" parallel"
fi

for form in $forms; do
  # Each path once over the shards, each element as in the unsharded run.
  jq -c '.archives[]' $form-*.json | sort >merged.txt
  jq -c '.archives[]' all.json | sort >whole.txt
  cmp -s merged.txt whole.txt || fail "$form: merged shards differ from the unsharded run"
  [ "$(jq -r '.archives[].path' $form-*.json | sort | uniq -d)" = "" ] || fail "$form: shards overlap"
  [ "$(jq -s 'map(.summary.skipped_files) | add' $form-*.json)" = "$(jq .summary.skipped_files all.json)" ] ||
    fail "$form: skipped files"
done
# The shard of a path does not depend on the order of the listing.
find srv/archives -name '*.ondrax' | sort -r | "$check" --archives-from - --shard 1/$N --json |
  jq -r '.archives[].path' | sort | cmp -s - <(jq -r '.archives[].path' k8s-1.json | sort) ||
  fail "the shard depends on the listing's order"

[ $fails = 0 ] && echo "all scheduler examples passed"
[ $fails = 0 ]
