#!/usr/bin/env bash
# Agent pushes against a relay on loopback (built by scripts/build dev): change-to-stream
# latency and bytes on the wire of item-level against whole-block pushes.
set -euo pipefail
cd "$(dirname "$0")/.."
exec build/dev/bench/push_load "$@"
