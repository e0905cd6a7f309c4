"""Name look-up helpers shared by the package: close matches for messages."""

from __future__ import annotations

import difflib
from collections.abc import Iterable

# Node names the builder reads as ground.
GROUND_NAMES = frozenset({"gnd", "GND", "0"})


def closest(name: str, candidates: Iterable[str]) -> str | None:
    """The candidate closest to ``name``, if any is reasonably close."""
    found = difflib.get_close_matches(name, list(candidates), n=1, cutoff=0.6)
    return found[0] if found else None


def close_matches(name: str, candidates: Iterable[str]) -> str:
    """A message tail naming the candidates close to ``name`` ("" if none)."""
    found = difflib.get_close_matches(name, list(candidates), n=3, cutoff=0.5)
    if not found:
        return ""
    return "; did you mean " + " or ".join(repr(f) for f in found) + "?"
