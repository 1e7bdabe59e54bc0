#!/usr/bin/env bash
# Installs what building and testing need, idempotently: Debian packages,
# then the language servers and the MCP client from tools/node's lock file.
# Usage: scripts/setup.sh [--no-node]
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake ninja-build g++ clang libclang-rt-14-dev nlohmann-json3-dev
          libgtest-dev libgmock-dev libbenchmark-dev git python3)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# A Node.js from another apt source ships npm itself and conflicts with
# Debian's npm package, so node and npm are judged by the commands.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
fi

if [[ "${1:-}" != "--no-node" ]]; then
  stamp=tools/node/node_modules/.installed-lock
  want=$(sha256sum tools/node/package-lock.json | cut -d' ' -f1)
  if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$want" ]]; then
    echo "setup: installing language servers into tools/node"
    (cd tools/node && npm ci --no-audit --no-fund --loglevel=error)
    echo "$want" > "$stamp"
  fi
  # Both typescript-language-server installs (the pinned release and the
  # latest, under another name) claim the same command name; the command
  # is the pinned one, the latest is started by its own path.
  ln -sfn ../typescript-language-server/lib/cli.mjs \
    tools/node/node_modules/.bin/typescript-language-server
fi
