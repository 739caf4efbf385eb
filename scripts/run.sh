#!/usr/bin/env bash
# Builds the server and starts it on its shipped default configuration
# (deploy/log.xml, deploy/plugs/ and deploy/www/, copied into run/ where
# missing), in the working directory run/ (log files and fault records land
# there). Installs only what building and running the server needs
# (scripts/setup.sh run) and builds in build/run (configure preset "run": no
# tests, no benchmarks), so build/default stays the test script's. ZUB_JOBS
# sets the build jobs (default: the CPU count).
# Arguments are passed to the server, e.g. scripts/run.sh -cmd-addr=127.0.0.1:8080
# The shipped control plug-in (deploy/plugs/ctrl.json) listens on 127.0.0.1:8610:
#   curl -i http://127.0.0.1:8610/
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh run
# Let ccache share results with the other build directories.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
cmake --preset run >/dev/null
cmake --build --preset run -j "${ZUB_JOBS:-$(nproc)}"

mkdir -p run
# The shipped configuration is copied in where missing, so local changes in
# run/ are kept.
cp -rn deploy/log.xml deploy/plugs deploy/www run/
cd run
exec ../build/run/apps/corsserver "$@"
