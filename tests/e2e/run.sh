#!/bin/sh
# Runs the end-to-end suite. It needs root for its namespaces: without root
# it goes through password-less sudo, and fails plainly when there is none.
set -eu
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
    exec sudo -n env ORVN_BINARY="$ORVN_BINARY" PYTHONDONTWRITEBYTECODE=1 "$0" "$@"
  fi
  echo "The end-to-end tests need root: run the test command as root or with password-less sudo." >&2
  exit 1
fi
exec /usr/bin/python3 -m pytest -q -p no:cacheprovider "$@"
