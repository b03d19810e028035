#!/usr/bin/env bash
# Runs the server as the board's init system does: an end with status 0 (a restart asked for
# on the admin page, changed downloaded files, a reboot of the simulated board) starts it
# again; any other end (a fatal error, Ctrl-C) ends this script with that status.
#   sim_supervise.sh BINARY [ARGS...]
set -uo pipefail
BIN="$1"
shift
while :; do
  "$BIN" "$@"
  rc=$?
  [ "$rc" = 0 ] || exit "$rc"
  echo "simulated board: the server ended with status 0 and is started again"
  # A server that ends at once every time does not spin a core.
  sleep 1
done
