#!/usr/bin/env bash
# Builds the server and starts it on its shipped default configuration
# (deploy/, copied into run/ where missing), in the working directory run/ (log files and fault records land there).
# Arguments are passed to the server, e.g. scripts/run.sh -cmd-addr=127.0.0.1:8080
# The shipped control plug-in (deploy/plugs/ctrl.json) listens on 127.0.0.1:8610:
#   curl -i http://127.0.0.1:8610/
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target corsserver

mkdir -p run
# The shipped configuration (log.xml, plugs/) is copied in where missing, so
# local changes in run/ are kept.
cp -rn deploy/. run/
cd run
exec ../build/default/apps/corsserver "$@"
