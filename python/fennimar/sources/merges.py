"""The check that a tokenizer.json's merge list describes the BPE its ranks do."""

from __future__ import annotations

from collections.abc import Mapping

from .common import refuse


def check_merges(merges: list, vocab: Mapping[str, int], base: list[str], source: object) -> None:
    """Checks that the merge list describes the same BPE as the ranks do.

    The encoder merges by rank: of all adjacent pairs whose concatenation is a
    token, the one with the lowest rank goes first. The merge list agrees with
    that when
    - both parts and the result of every merge are tokens,
    - the results' ranks never decrease along the list (merge priority is rank
      order; files that list several splits of one token give them the same
      rank, which is why a result's rank is not always above its parts'), and
    - every token longer than one byte is the result of at least one merge
      whose two parts both rank below it, so rank-ordered merging can build it.
    """
    previous = -1
    previous_index = -1
    reachable: set[str] = set()
    for index, merge in enumerate(merges):
        if isinstance(merge, str):
            parts = merge.split(" ")
        elif isinstance(merge, list):
            parts = merge
        else:
            parts = []
        if len(parts) != 2 or not all(isinstance(part, str) for part in parts):
            raise refuse(source, f"merge {index} is not a pair: {merge!r}")
        left, right = parts
        result = left + right
        for piece in (left, right, result):
            if piece not in vocab:
                raise refuse(source, f"merge {index} ({left!r} + {right!r}) uses {piece!r}, which is not in the vocabulary")
        rank = vocab[result]
        if rank < previous:
            raise refuse(
                source,
                f"merge order disagrees with the ranks: merge {index} ({left!r} + {right!r}) gives rank {rank}, "
                f"after merge {previous_index} gave rank {previous}",
            )
        previous, previous_index = rank, index
        if vocab[left] < rank and vocab[right] < rank:
            reachable.add(result)
    if merges:
        for text in base:
            if len(text) > 1 and text not in reachable:
                token_id = vocab[text]
                raise refuse(
                    source,
                    f"token {text!r} (id {token_id}) is not the result of any merge of two lower-ranked tokens",
                )
