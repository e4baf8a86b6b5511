#!/usr/bin/env bash
# Follows the README's "Building a product" recipe word for word: its blocks run in a copy of
# the tree and in a product folder of their own, under a home folder of their own; then the
# two programs it built deliver to a norvex-collector on 127.0.0.1, which must hold their events.
#   FollowRecipe.sh SOURCE_DIR WORK_DIR COLLECTOR_PROGRAM
set -euo pipefail
source_dir=$1
work=$2
collector=$3
readme="$source_dir/README.md"
rm -rf "$work"
mkdir -p "$work"

# The fenced block after "<!-- recipe: NAME -->", without its fences.
block() {
  awk -v name="$1" '
    $0 == "<!-- recipe: " name " -->" { inside = 1; next }
    inside && $0 == "<!-- recipe end -->" { exit }
    inside && /^```/ { next }
    inside { print }' "$readme"
}
for name in library CMakeLists.txt product; do
  if [ -z "$(block "$name")" ]; then
    echo "recipe: README.md has no block \"<!-- recipe: $name -->\"" >&2
    exit 1
  fi
done

# Runs a block in a folder, its output in a log that is shown when it fails.
run_block() {
  local name=$1 folder=$2
  echo "recipe: the \"$name\" block, in $folder"
  if ! (cd "$folder" && bash -euo pipefail -c "$(block "$name")") >"$work/$name.log" 2>&1; then
    echo "recipe: the \"$name\" block failed; the end of its output:" >&2
    tail -n 40 "$work/$name.log" >&2
    exit 1
  fi
}

export HOME="$work/home"
mkdir -p "$HOME"
unset XDG_CACHE_HOME XDG_CONFIG_HOME XDG_DATA_HOME PKG_CONFIG_PATH
# nproc honours this, so the recipe's -j "$(nproc)" stays within the processors ctest gave.
export OMP_NUM_THREADS=${JOBS:-4}

# The tree as a user has it: the sources without build folders.
tree="$work/NorvexTracker"
mkdir -p "$tree"
tar -C "$source_dir" --exclude='./build*' --exclude=./.demo --exclude=./.git -cf - . | tar -C "$tree" -xf -
run_block library "$tree"

product="$work/editor"
mkdir -p "$product"
cp "$source_dir/tests/package/recipe/editor.cpp" "$product/"
block CMakeLists.txt >"$product/CMakeLists.txt"
run_block product "$product"

db="$work/collector.sqlite"
exec {port_fd}< <(exec "$collector" serve --port 0 --db "$db" 2>"$work/collector.log")
collector_pid=$!
stop_collector() {
  if kill -0 "$collector_pid" 2>/dev/null; then
    kill -TERM "$collector_pid"
    wait "$collector_pid" || true
  fi
}
trap stop_collector EXIT
port=""
read -r -t 30 -u "$port_fd" port || true
exec {port_fd}<&-
if [ -z "$port" ]; then
  echo "recipe: the collector did not start:" >&2
  cat "$work/collector.log" >&2
  exit 1
fi
server="http://127.0.0.1:$port"

for program in "build/editor via-cmake" "editor via-pkg-config"; do
  set -- $program
  echo "recipe: $product/$1 against $server"
  output=$("$product/$1" "$server" "$2" 2>"$work/$2.log") || {
    echo "recipe: $1 failed: $output" >&2
    cat "$work/$2.log" >&2
    exit 1
  }
  [ "$output" = tracked=2 ] || { echo "recipe: $1 said \"$output\", not tracked=2" >&2; exit 1; }
done

# Both programs waited for their senders; the store holds what they delivered.
report=$("$collector" report --db "$db" --latest 4)
if ! echo "$report" | grep -q '^Packages: [0-9]*  *Events: 4 '; then
  echo "recipe: the collector does not hold the 4 events:" >&2
  echo "$report" >&2
  cat "$work/collector.log" >&2
  exit 1
fi
for label in via-cmake via-pkg-config; do
  if [ "$(echo "$report" | grep -c "label  *text  *$label\$")" != 2 ]; then
    echo "recipe: the collector does not hold two events labelled $label:" >&2
    echo "$report" >&2
    exit 1
  fi
done
echo "recipe: followed; the collector holds both programs' events"
