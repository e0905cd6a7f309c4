#!/usr/bin/env bash
# Prints the path of a CPython 3.13 interpreter: pyenv's 3.13 first, then a
# python3.13 on PATH; on a Debian that packages it (Debian 13) it is installed.
set -euo pipefail
root=$(pyenv root 2>/dev/null || echo "${PYENV_ROOT:-$HOME/.pyenv}")
for py in "$root"/versions/3.13*/bin/python3.13; do
  if [ -x "$py" ]; then echo "$py"; exit 0; fi
done
if command -v python3.13 >/dev/null 2>&1; then command -v python3.13; exit 0; fi
if command -v apt-get >/dev/null 2>&1; then
  echo "installing python3.13 from Debian's packages" >&2
  apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq python3.13 python3.13-venv python3.13-dev >&2
  command -v python3.13 && exit 0
fi
echo "error: no Python 3.13 found (pyenv 3.13 or the python3.13 package)" >&2
exit 1
