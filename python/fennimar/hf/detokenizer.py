"""Detokenizing a server's output stream: the new text of each generated id.

StreamDetokenizer is fennimar's stream decoder (which holds back a character
until its last byte arrives) started from the prompt's ids, with the ids
`decode` leaves out (unknown ids; with skip_special_tokens, the special
ones) left out here too. So the texts of the steps, joined, and then `flush`
are exactly `decode(prompt + generated)` after the prompt's own text, and no
step returns part of a character. BatchDetokenizer advances many streams in
one call; it loops in Python (the interpreter lock is held).
"""

from __future__ import annotations

from collections.abc import Iterable, Sequence


class StreamDetokenizer:
    """step(id) -> the text that id completes, or None when it completes none."""

    def __init__(self, tok, prompt_ids: Iterable[int] = (), *, skip_special_tokens: bool = False,
                 spaces_between_special_tokens: bool = True) -> None:
        # spaces_between_special_tokens: transformers' fast tokenizers decode
        # without adding spaces, whatever it says; accepted for servers that pass it.
        del spaces_between_special_tokens
        self._decoder = tok.encoding.stream_decoder()
        lo, hi = tok._base_range
        added = tok._added_by_id
        skipped = tok._skipped_when_special if skip_special_tokens else frozenset()
        self._kept = lambda i: (lo <= i < hi or i in added) and i not in skipped
        # The prompt's text is the client's already; a character it leaves
        # unfinished is held back and completed by the first generated ids.
        self._decoder.push([i for i in prompt_ids if self._kept(i)])

    def step(self, token_id: int) -> str | None:
        if not self._kept(token_id):
            return None
        return self._decoder.push([token_id]) or None

    def step_many(self, token_ids: Iterable[int]) -> str | None:
        return self._decoder.push([i for i in token_ids if self._kept(i)]) or None

    def flush(self) -> str | None:
        """What is held back at the end of the stream (an unfinished character as U+FFFD)."""
        return self._decoder.flush() or None


class BatchDetokenizer:
    """Many streams advanced together: step([id per stream]) -> [text or None per stream]."""

    def __init__(self, tok, prompts: Sequence[Iterable[int]], **options) -> None:
        self.streams = [StreamDetokenizer(tok, p, **options) for p in prompts]

    def step(self, ids: Sequence[int | Sequence[int]]) -> list[str | None]:
        """One id per stream, or a list of ids per stream (several steps at once)."""
        if len(ids) != len(self.streams):
            raise ValueError(f"fennimar: {len(ids)} ids for {len(self.streams)} streams")
        return [s.step(i) if isinstance(i, int) else s.step_many(i) for s, i in zip(self.streams, ids)]

    def flush(self) -> list[str | None]:
        return [s.flush() for s in self.streams]
