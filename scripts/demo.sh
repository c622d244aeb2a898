#!/usr/bin/env bash
# make demo: a whole patch run of the client against local servers.
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 demo/run-demo.py "${1:-build}"
