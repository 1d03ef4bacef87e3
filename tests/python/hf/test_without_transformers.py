"""fennimar.hf without transformers installed: the same calls, on fennimar's own
classes, and nothing of transformers imported; and the one-line errors of what
needs a missing library."""

from __future__ import annotations

import subprocess
import sys
import textwrap

import pytest

import fennimar.hf


def test_the_calls_work_without_transformers(small_dir, small_data_dir):
    script = textwrap.dedent(f"""
        import sys
        sys.modules["transformers"] = None   # as if not installed
        sys.modules["tokenizers"] = None
        import fennimar.hf
        tok = fennimar.hf.from_pretrained({str(small_dir)!r}, data_dir={str(small_data_dir)!r})
        assert type(tok) is fennimar.hf.FennimarTokenizer, type(tok)
        out = tok(["ab abc", "a"], padding=True, return_tensors="np")
        assert out.input_ids.tolist() == [[0, 259, 35, 261, 1], [2, 2, 0, 100, 1]], out
        assert out.attention_mask.tolist() == [[1, 1, 1, 1, 1], [0, 0, 1, 1, 1]]
        assert tok.decode(out.input_ids[0], skip_special_tokens=True) == "ab abc"
        assert repr(tok.added_tokens_decoder[263]).startswith('AddedToken("<tool>"')
        assert not any(m.startswith(("transformers", "torch")) for m in sys.modules if sys.modules[m] is not None)
        print("ok")
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0 and done.stdout.strip() == "ok", done.stderr


def test_torch_tensors_without_torch_say_so(small_dir, small_data_dir):
    if "torch" in sys.modules or _importable("torch"):
        pytest.skip("torch is installed")
    tok = fennimar.hf.from_pretrained(small_dir, data_dir=small_data_dir)
    with pytest.raises(ModuleNotFoundError, match=r"return_tensors='pt' needs torch") as raised:
        tok(["a"], return_tensors="pt")
    assert "\n" not in str(raised.value)


def test_a_file_in_the_directory_and_keyword_overrides(small_dir, small_data_dir):
    tok = fennimar.hf.from_pretrained(small_dir / "tokenizer.json", data_dir=small_data_dir,
                                      padding_side="right", model_max_length=4)
    assert tok.padding_side == "right" and tok.model_max_length == 4
    assert tok(["ab abc ab", "a"], padding=True, truncation=True)["input_ids"] == [[0, 259, 35, 1], [0, 100, 1, 2]]


def _importable(name: str) -> bool:
    import importlib.util

    return importlib.util.find_spec(name) is not None


@pytest.mark.parametrize("kwargs, error", [
    (dict(return_offsets_mapping=True), NotImplementedError),
    (dict(stride=2), NotImplementedError),
    (dict(no_such_argument=1), TypeError),
    (dict(padding="sideways"), ValueError),
    (dict(return_tensors="tf"), ValueError),
])
def test_calls_it_cannot_answer_say_so(small_dir, small_data_dir, kwargs, error):
    tok = fennimar.hf.from_pretrained(small_dir, data_dir=small_data_dir)
    with pytest.raises(error, match="fennimar: "):
        tok(["a"], **kwargs)
    assert tok(["a"], verbose=False, return_length=False)["input_ids"] == [[0, 100, 1]]
