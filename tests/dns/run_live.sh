#!/bin/sh
# Runs a command in a private network namespace with the loopback interface
# up, so that tests may bind port 53 on 127.0.0.x without touching the host.
set -eu
exec unshare -n -- sh -c 'ip link set lo up && exec "$@"' sh "$@"
