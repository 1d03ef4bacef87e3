"""Files beside the output shards that a trainer reads as they are.

`megatron-data-args.txt` lists "WEIGHT PREFIX", one output shard a line, in
the job's order: the weight is the shard's token count, so Megatron-LM's
blend samples every token equally often, and the prefix the shard's path
without ".bin"/".idx". Megatron-LM takes it as `--data-args-path`. Shards
without tokens are left out: a weight of 0 adds nothing to a blend. For an
output in an object store the prefixes are URIs: Megatron-LM reads local
files, so a trainer that copies the shards to its disk rewrites them.

Megatron-LM reads the file as `f.read().split()`, so a prefix holding
whitespace would fall apart into words: a megatron job whose output path or
shard names hold any is refused before it starts.
"""

from __future__ import annotations

from pathlib import Path

from .errors import CorpusError
from .storage import ObjectPath, save_whole
from .task_record import TaskRecord

MEGATRON_DATA_ARGS = "megatron-data-args.txt"


def trainer_files(fmt: str | None) -> list[str]:
    """The files a job of output format `fmt` writes beside its shards."""
    return [MEGATRON_DATA_ARGS] if fmt == "megatron" else []


def refuse_unreadable_trainer_files(output_dir: Path | ObjectPath, stems: list[str], fmt: str | None) -> None:
    """Refuses a megatron job whose data-args file Megatron-LM could not read
    back: one whose output path or shard names hold whitespace."""
    if fmt != "megatron":
        return
    root = output_dir if isinstance(output_dir, ObjectPath) else output_dir.resolve()
    for where, name in (("the output path", str(root)), *(("the shard name", stem) for stem in stems)):
        if any(c.isspace() for c in name):
            raise CorpusError(f"fennimar: {where} {name!r} holds whitespace, which would split its lines in "
                              f"{MEGATRON_DATA_ARGS} (Megatron-LM reads it as words); choose names without it")


def megatron_data_args(output_dir: Path | ObjectPath, records: list[TaskRecord]) -> str:
    root = output_dir if isinstance(output_dir, ObjectPath) else output_dir.resolve()
    lines = []
    for record in records:
        for name, shard in (record.outputs or {}).items():
            if shard["tokens"] > 0:
                lines.append(f"{shard['tokens']} {root / name}\n")
    return "".join(lines)


def write_megatron_data_args(output_dir: Path | ObjectPath, records: list[TaskRecord]) -> None:
    save_whole(output_dir / MEGATRON_DATA_ARGS, megatron_data_args(output_dir, records).encode())
