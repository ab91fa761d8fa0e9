#!/bin/sh
# mypy --strict over the client with the interpreter given; exit 77 (skipped) where it has no mypy.
python=$1
if ! "$python" -m mypy --version >/dev/null 2>&1; then
    echo "skipped: $python has no mypy (Debian package mypy, in scripts/install-deps.sh)"
    exit 77
fi
exec "$python" -m mypy --strict --cache-dir=/dev/null src examples
