"""The Unicode tables that ship inside this package, and their copies in a data directory.

Every encoding reads a character class table (uniclass.bin or
uniclass_o200k.bin) and, when it normalizes, the NFC table (nfc.bin) from its
data directory. They are generated from the Unicode data by
tools/gen_unicode_tables.py and ship in the package's tables/ folder.
"""

from __future__ import annotations

from pathlib import Path

from . import writers


def package_tables_dir() -> Path:
    return Path(__file__).resolve().parent / "tables"


def install_tables(directory: Path) -> list[str]:
    """Copies the Unicode tables that ship with this package into `directory`.

    Returns the names of the files that were new or changed. A package built
    without tables copies nothing.
    """
    changed = []
    tables = package_tables_dir()
    if not tables.is_dir():
        return changed
    for table in sorted(tables.glob("*.bin")):
        data = table.read_bytes()
        target = directory / table.name
        try:
            if target.read_bytes() == data:
                continue
        except OSError:
            pass
        writers.write_atomically(target, data)
        changed.append(table.name)
    return changed
