"""Where fennimar keeps its data files.

Read at every `import fennimar`, so it needs nothing beyond `os`: pathlib
alone costs about as much as the rest of the import.
"""

import os

TYPE_CHECKING = False  # typing itself is not imported for this
if TYPE_CHECKING:
    from pathlib import Path

ENV_DATA_DIR = "FENNIMAR_DATA_DIR"


def data_dir_string() -> str:
    """The data directory as a str: $FENNIMAR_DATA_DIR, else the per-user data directory."""
    override = os.environ.get(ENV_DATA_DIR)
    if override:
        return os.path.expanduser(override)
    xdg = os.environ.get("XDG_DATA_HOME")
    base = os.path.expanduser(xdg) if xdg else os.path.join(os.path.expanduser("~"), ".local", "share")
    return os.path.join(base, "fennimar")


def default_data_dir() -> "Path":
    """The data directory: $FENNIMAR_DATA_DIR, else the per-user data directory."""
    from pathlib import Path

    return Path(data_dir_string())
