#!/usr/bin/env bash
# Fails when a C++ source of the tree differs from the project's .clang-format, naming
# each such file. One formatter version answers the same everywhere: scripts/setup.sh
# installs clang-format-14, and this check uses it alone.
set -euo pipefail
cd "$(dirname "$0")/.."

formatter=clang-format-14
if ! command -v "$formatter" >/dev/null; then
  echo "check-format: $formatter is missing; scripts/setup.sh installs it" >&2
  exit 2
fi

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- '*.cpp' '*.h')
else
  mapfile -t files < <(find src app tests bench tools fuzz -name '*.cpp' -o -name '*.h' | sort)
fi

# --dry-run --Werror reports every line that would change as "FILE:LINE:COL: error".
report=$(printf '%s\0' "${files[@]}" |
  xargs -0 -n 16 -P "$(nproc)" "$formatter" --dry-run --Werror 2>&1 || true)
bad=$(printf '%s\n' "$report" | grep -oE '^[^: ]+\.(cpp|h):[0-9]+:[0-9]+: error' | cut -d: -f1 | sort -u || true)
if [ -n "$bad" ]; then
  echo "These files differ from .clang-format (mend with: $formatter -i FILE):" >&2
  printf '  %s\n' $bad >&2
  exit 1
fi
echo "check-format: ${#files[@]} files match .clang-format"
