#!/bin/sh
# mypy --strict over the client with the interpreter given, or else with the system's own (where
# Debian's mypy lives, when another Python comes first on PATH); exit 77 (skipped) without mypy.
for python in "$1" /usr/bin/python3; do
    if "$python" -m mypy --version >/dev/null 2>&1; then
        exec "$python" -m mypy --strict --cache-dir=/dev/null src examples
    fi
done
echo "skipped: neither $1 nor /usr/bin/python3 has mypy (Debian package mypy, in scripts/install-deps.sh)"
exit 77
