#!/usr/bin/env bash
# Installs every system package, builds everything, and runs the main job: the alignment
# server on the shipped data directory aligning the bundled demo recording.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup-packages.sh
bash tools/build.sh build
if [ -x tools/demo.sh ]; then
  bash tools/demo.sh build
fi
