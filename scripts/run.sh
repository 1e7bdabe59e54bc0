#!/usr/bin/env bash
# Builds the bridge (release) and runs it with the given arguments; it then
# speaks MCP on standard input and output, with the current directory as
# its workspace root. Everything this script prints itself goes to
# standard error, so standard output carries MCP only.
# Usage: scripts/run.sh [--lsp-command PROGRAM] [--rust-backend PROGRAM]
#                       [--typescript-backend PROGRAM] [--version]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/release

"$root/scripts/setup.sh" --no-node >&2
cmake -S "$root/crates/tessary-lsp-bridge" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release -DTESSARY_TESTS=OFF >&2
cmake --build "$build" --target tessary-lsp-bridge >&2
exec "$build/src/bin/tessary-lsp-bridge" "$@"
