#!/usr/bin/env bash
# Keeps the folders' dependencies one-way: each folder of src/ may include
# only the folders its work builds on. src/main.cpp is the one place that
# knows them all. Prints every include that breaks the rule and fails.
set -u
src="${1:?usage: include_graph.sh SRC_DIR}"

allowed_for() {
  case "$1" in
    core) echo "core" ;;
    docker) echo "core docker" ;;
    update) echo "core update" ;;
    commands) echo "core docker update commands" ;;
    caddy) echo "core commands caddy" ;;
    host) echo "core docker caddy host" ;;
    monitor) echo "core docker commands monitor" ;;
    *) echo "" ;;
  esac
}

status=0
for dir in "$src"/*/; do
  folder="$(basename "$dir")"
  allowed="$(allowed_for "$folder")"
  if [ -z "$allowed" ]; then
    echo "src/$folder: a folder the dependency rule does not know"
    status=1
    continue
  fi
  while IFS= read -r line; do
    file="${line%%:*}"
    target="$(printf '%s' "$line" | sed -n 's/.*#include "\([^/"]*\)\/.*/\1/p')"
    [ -n "$target" ] || continue
    case " $allowed " in
      *" $target "*) ;;
      *)
        echo "${file#"$src"/}: includes $target/, which src/$folder does not build on"
        status=1
        ;;
    esac
  done < <(grep -rn '#include "' "$dir" --include='*.h' --include='*.cpp' --include='*.in' || true)
done
[ "$status" -eq 0 ] && echo "include graph: every folder includes only what it builds on"
exit "$status"
