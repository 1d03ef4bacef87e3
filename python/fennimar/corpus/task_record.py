"""The manifest's record of one finished task: what it read (the input and
its identity), what it wrote (each file's size and sha256, and the documents
and tokens of each output shard) and its counts.

A task builds its record once (task.py); the manifest and its log store it
as JSON (`to_json`, `from_json`) and everything else reads its attributes.
The JSON is what every release since the manifest's first version writes, so
a job resumes the output of an older release; a key this release does not
know is kept as it was.
"""

from __future__ import annotations

import json
from dataclasses import dataclass, field

_COUNTS = ("input_bytes", "documents", "tokens", "bad_documents", "surrogates_replaced")
# Counts that records of older releases lack.
_LATER_COUNTS = ("text_bytes",)
# Written only when the task has them: an object's ETag, the byte range of a part of a file.
_OPTIONAL = ("input_etag", "input_span")


@dataclass
class TaskRecord:
    input: str  # absolute path or URI
    input_bytes: int  # of the whole file
    # The input's identity: a resumed job redoes a task whose input changed.
    input_mtime_ns: int | None
    input_sha256: str | None  # of the bytes the task read; None for an object (its ETag says it)
    documents: int
    tokens: int
    surrogates_replaced: int
    bad_documents: int
    bad_documents_listed: int
    files: dict[str, dict]  # name -> {"bytes", "sha256"[, "etag"]}
    # Documents and tokens of each output shard (the weights a trainer mixes them by).
    outputs: dict[str, dict] | None  # None in a record of a release that did not note them
    input_etag: str | None = None
    input_span: tuple[int, int] | None = None  # [start, stop) of the input; None: all of it
    extra: dict = field(default_factory=dict)  # keys of another release, kept as they were
    cpu_seconds: float = 0.0  # of the run that made the record; not kept in the manifest
    # UTF-8 bytes of the texts encoded (what the summary's "MB of text" adds up);
    # None in a record of a release that did not count them.
    text_bytes: int | None = None

    def to_json(self) -> dict:
        data = {**self.extra, "input": self.input, "input_bytes": self.input_bytes,
                "input_mtime_ns": self.input_mtime_ns, "input_sha256": self.input_sha256,
                "documents": self.documents, "tokens": self.tokens,
                **({"text_bytes": self.text_bytes} if self.text_bytes is not None else {}),
                "surrogates_replaced": self.surrogates_replaced, "bad_documents": self.bad_documents,
                "bad_documents_listed": self.bad_documents_listed, "files": self.files}
        if self.outputs is not None:
            data["outputs"] = self.outputs
        if self.input_etag is not None:
            data["input_etag"] = self.input_etag
        if self.input_span is not None:
            data["input_span"] = list(self.input_span)
        return data

    @classmethod
    def from_json(cls, data: dict) -> TaskRecord:
        """The record in `data`, which `record_problem` found well formed."""
        known = {"input", "input_mtime_ns", "input_sha256", "bad_documents_listed", "files", "outputs",
                 *_COUNTS, *_LATER_COUNTS, *_OPTIONAL}
        span = data.get("input_span")
        return cls(input=data.get("input"), input_bytes=data["input_bytes"], input_mtime_ns=data.get("input_mtime_ns"),
                   input_sha256=data.get("input_sha256"), documents=data["documents"], tokens=data["tokens"],
                   surrogates_replaced=data["surrogates_replaced"], bad_documents=data["bad_documents"],
                   bad_documents_listed=data.get("bad_documents_listed", 0), files=data["files"],
                   outputs=data.get("outputs"), input_etag=data.get("input_etag"),
                   input_span=tuple(span) if isinstance(span, list) else span,
                   text_bytes=data.get("text_bytes"),
                   extra={k: v for k, v in data.items() if k not in known})

    @property
    def output_shards(self) -> int:
        return len(self.outputs or [None])  # a record without them wrote one

    @property
    def task_input_bytes(self) -> int:
        """The bytes of the input the task read: its span's, or the whole file's."""
        return self.input_span[1] - self.input_span[0] if self.input_span is not None else self.input_bytes


def shown(value) -> str:
    """`value` as JSON, cut short: a message stays one readable line."""
    text = json.dumps(value, ensure_ascii=False)
    return text if len(text) <= 60 else text[:57] + "..."


def record_problem(record) -> str | None:
    """What makes `record` (JSON) no task record, or None."""
    if not isinstance(record, dict):
        return f"is {shown(record)}, not an object"
    for key in _COUNTS:
        value = record.get(key)
        if not _is_count(value):
            return f'has "{key}" {shown(value)}, not a count'
    for key in _LATER_COUNTS:
        if key in record and not _is_count(record[key]):
            return f'has "{key}" {shown(record[key])}, not a count'
    files = record.get("files")
    if not isinstance(files, dict):
        return f'has "files" {shown(files)}, not an object'
    for name, info in files.items():
        if not (isinstance(info, dict) and isinstance(info.get("bytes"), int) and not isinstance(info["bytes"], bool)
                and isinstance(info.get("sha256"), str)):
            return f'has a bad entry for the file "{name}"'
    outputs = record.get("outputs", {})
    if not isinstance(outputs, dict):
        return f'has "outputs" {shown(outputs)}, not an object'
    for name, counts in outputs.items():
        if not (isinstance(counts, dict) and all(_is_count(counts.get(k)) for k in ("documents", "tokens"))):
            return f'has a bad entry for the output shard "{name}"'
    return None


def _is_count(value) -> bool:
    return isinstance(value, int) and not isinstance(value, bool) and value >= 0
