"""The serving detokenizer: each step's text joins up to transformers' decode of
the whole sequence after the prompt, and never holds part of a character."""

from __future__ import annotations

import random

import pytest

import fennimar.hf
from fennimar.hf.detokenizer import BatchDetokenizer, StreamDetokenizer

TEXTS = [
    "Grüße 🦙🦙 中文也可以。日本語 <|im_end|> done",
    "plain ascii text with <think>tags</think> and <|endoftext|>",
    "👩‍👩‍👧 emoji joined, Ελληνικά, русский",
]


@pytest.fixture(scope="module", params=["qwen3", "llama3"])
def pair(request, transformers, real_dirs):
    directory = real_dirs[request.param]
    return fennimar.hf.from_pretrained(directory), transformers.AutoTokenizer.from_pretrained(str(directory))


@pytest.mark.parametrize("skip", [False, True])
def test_steps_join_up_to_the_whole_decode(pair, skip):
    ours, ref = pair
    rng = random.Random(3)
    for text in TEXTS:
        ids = ref.encode(text, add_special_tokens=False) + [len(ref) + 7]  # an unknown id, left out
        for cut in sorted(rng.sample(range(len(ids)), 4)) + [0]:
            prompt, generated = ids[:cut], ids[cut:]
            stream = StreamDetokenizer(ours, prompt, skip_special_tokens=skip, spaces_between_special_tokens=False)
            pieces = [stream.step(i) for i in generated]
            tail = stream.flush()
            whole = ref.decode(prompt + generated, skip_special_tokens=skip, clean_up_tokenization_spaces=False)
            prompt_text = ref.decode(prompt, skip_special_tokens=skip, clean_up_tokenization_spaces=False)
            # The prompt's own text ends before a character it leaves unfinished.
            prompt_text = prompt_text.rstrip("\ufffd")
            assert whole.startswith(prompt_text)
            assert "".join(p or "" for p in pieces) + (tail or "") == whole[len(prompt_text):]
            assert all(p is None or (p and "\ufffd" not in p) for p in pieces)


def test_batch_advances_each_stream_as_alone(pair):
    ours, ref = pair
    sequences = [ref.encode(t, add_special_tokens=False) for t in TEXTS]
    batch = BatchDetokenizer(ours, [s[:2] for s in sequences])
    alone = [StreamDetokenizer(ours, s[:2]) for s in sequences]
    longest = max(map(len, sequences))
    for k in range(2, longest, 2):
        step = [s[k : k + 2] for s in sequences]  # two ids a step, or none at the end
        assert batch.step(step) == [a.step_many(ids) for a, ids in zip(alone, step)]
    assert batch.flush() == [a.flush() for a in alone]
    with pytest.raises(ValueError, match="3 streams"):
        batch.step([1])
