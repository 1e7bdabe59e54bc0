#!/usr/bin/env bash
# Builds the bridge and its benchmark driver optimised (build/bench) and
# runs lsp_bench: the bridge against the same language servers driven
# directly over LSP, on small TypeScript and Python projects. The table goes
# to standard output; the language servers' own standard error, and the
# driver's progress lines, to build/bench/lsp_bench.stderr.
# Usage: scripts/bench.sh [--quick]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/bench

"$root/scripts/setup.sh" >&2
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSARY_BENCH=ON >&2
cmake --build "$build" --target lsp_bench tessary-lsp-bridge fake_lsp >&2
echo "bench: running (about two and a half minutes; --quick takes about a minute)" >&2
exec "$build/crates/tessary-lsp-bridge/bench/lsp_bench" "$@" 2>"$build/lsp_bench.stderr"
