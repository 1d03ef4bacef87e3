"""Where fennimar keeps its data files."""

from __future__ import annotations

import os
from pathlib import Path

ENV_DATA_DIR = "FENNIMAR_DATA_DIR"


def default_data_dir() -> Path:
    """The data directory: $FENNIMAR_DATA_DIR, else the per-user data directory."""
    override = os.environ.get(ENV_DATA_DIR)
    if override:
        return Path(override).expanduser()
    xdg = os.environ.get("XDG_DATA_HOME")
    base = Path(xdg).expanduser() if xdg else Path.home() / ".local" / "share"
    return base / "fennimar"
