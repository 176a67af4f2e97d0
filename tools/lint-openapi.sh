#!/bin/sh
# Lints docs/openapi.yaml with the OpenAPI linter pinned in tools/openapi-lint.
set -e
cd "$(dirname "$0")/.."
dir=tools/openapi-lint
if [ ! -x "$dir/node_modules/.bin/redocly" ]; then
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
fi
"$dir/node_modules/.bin/redocly" lint --config "$dir/redocly.yaml" docs/openapi.yaml
