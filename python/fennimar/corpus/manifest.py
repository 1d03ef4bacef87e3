"""manifest.json: what a job is (encoding, vocabulary digest, options) and
which of its shards are done.

The manifest is rewritten in full (through a temporary file and a rename)
after every finished shard, so after a crash it lists exactly the shards whose
files were complete. It holds no time stamps: the same job gives the same
manifest.
"""

from __future__ import annotations

import json
from dataclasses import dataclass, field
from pathlib import Path

from ..writers import write_atomically

MANIFEST_NAME = "manifest.json"
MANIFEST_VERSION = 1


@dataclass
class Manifest:
    job: dict
    shards: dict[str, dict] = field(default_factory=dict)

    def to_json(self) -> str:
        return json.dumps({"manifest_version": MANIFEST_VERSION, **self.job, "shards": self.shards},
                          indent=2, sort_keys=True, ensure_ascii=False) + "\n"

    def save(self, output_dir: Path) -> None:
        write_atomically(output_dir / MANIFEST_NAME, self.to_json().encode())

    def same_job(self, other_job: dict) -> bool:
        """Same encoding, vocabulary and options (another fennimar version may resume)."""
        keys = ("encoding", "vocabulary_sha256", "options")
        return all(self.job.get(k) == other_job.get(k) for k in keys)

    def shard_is_done(self, key: str, input_bytes: int, output_dir: Path) -> bool:
        record = self.shards.get(key)
        if record is None or record.get("input_bytes") != input_bytes:
            return False
        for name, info in record.get("files", {}).items():
            path = output_dir / name
            if not path.is_file() or path.stat().st_size != info.get("bytes"):
                return False
        return True


def load_manifest(output_dir: Path) -> Manifest | None:
    path = output_dir / MANIFEST_NAME
    try:
        data = json.loads(path.read_text(encoding="utf-8"))
    except FileNotFoundError:
        return None
    except (OSError, ValueError) as exc:
        from .errors import CorpusError

        raise CorpusError(f"fennimar: cannot read {path}: {exc} (use --overwrite to start again)") from None
    shards = data.pop("shards", {})
    data.pop("manifest_version", None)
    return Manifest(data, shards)
