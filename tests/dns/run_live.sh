#!/bin/sh
# Runs a command in a private network namespace with the loopback interface
# up, so that tests may bind port 53 on 127.0.0.x without touching the host.
# Without root a user namespace maps the caller to root inside.
set -eu
if [ "$(id -u)" -eq 0 ]; then
  exec unshare -n -- sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
exec unshare -r -n -- sh -c 'ip link set lo up && exec "$@"' sh "$@"
