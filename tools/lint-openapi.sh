#!/bin/sh
# Lints docs/openapi.yaml with the OpenAPI linter pinned in tools/openapi-lint.
set -e
cd "$(dirname "$0")/.."
dir=tools/openapi-lint
# A fresh Debian machine may have no Node.js; Debian's own is enough for the linter.
if ! command -v npm >/dev/null 2>&1; then
  SUDO=
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q nodejs npm
fi
if [ ! -x "$dir/node_modules/.bin/redocly" ]; then
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
fi
"$dir/node_modules/.bin/redocly" lint --config "$dir/redocly.yaml" docs/openapi.yaml
