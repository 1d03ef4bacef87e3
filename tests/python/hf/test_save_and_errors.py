"""save_pretrained round trips through both libraries; bad directories and
calls get one clear line."""

from __future__ import annotations

import json

import pytest
from test_against_transformers import TEXTS, plain

import fennimar.hf
from fennimar.hf import HFLoadError


@pytest.mark.parametrize("name", ["qwen3", "mistral_nemo"])
def test_save_pretrained_loads_back_in_both(name, real_dirs, transformers, tmp_path):
    ours = fennimar.hf.from_pretrained(real_dirs[name])
    ours.pad_token = ours.eos_token
    ours.padding_side = "left"
    written = ours.save_pretrained(tmp_path / "saved")
    ref_written = transformers.AutoTokenizer.from_pretrained(str(real_dirs[name])).save_pretrained(tmp_path / "ref")
    assert [p.rsplit("/", 1)[1] for p in written] == [p.rsplit("/", 1)[1] for p in ref_written]
    again = fennimar.hf.from_pretrained(tmp_path / "saved")
    ref = transformers.AutoTokenizer.from_pretrained(str(tmp_path / "saved"))
    assert again.pad_token == ref.pad_token == ours.eos_token
    assert again.chat_template == ref.chat_template == ours.chat_template
    kwargs = dict(padding=True, truncation=True, max_length=12, return_tensors="np")
    ref.padding_side = "left"  # transformers does not save padding_side; fennimar does
    assert again.padding_side == "left"
    assert plain(again(TEXTS, **kwargs)) == plain(ref(TEXTS, **kwargs)) == plain(ours(TEXTS, **kwargs))


def test_padding_without_a_pad_token_says_so(real_dirs):
    tok = fennimar.hf.from_pretrained(real_dirs["llama3"])
    assert tok.pad_token is None
    with pytest.raises(ValueError, match="does not have a padding token"):
        tok(["a", "b c"], padding=True)
    tok.pad_token = tok.eos_token
    assert tok(["a", "b c"], padding=True)["attention_mask"] == [[1, 0], [1, 1]]


def test_ragged_arrays_are_refused(real_dirs):
    tok = fennimar.hf.from_pretrained(real_dirs["qwen3"])
    with pytest.raises(ValueError, match="different lengths"):
        tok(["a", "b c d"], return_tensors="np")


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda doc: doc["model"].update(type="WordPiece"), "not a byte-level BPE model"),
        (lambda doc: doc.update(decoder={"type": "WordPiece"}), "not a byte-level decoder"),
        (lambda doc: doc["added_tokens"][0].update(lstrip=True), "uses lstrip"),
        (lambda doc: doc.update(post_processor={"type": "BertProcessing"}), "not supported"),
    ],
)
def test_unservable_files_are_refused_in_one_line(change, message, tmp_path):
    from conftest import SMALL_CONFIG, small_doc

    doc = small_doc()
    change(doc)
    (tmp_path / "tokenizer.json").write_text(json.dumps(doc), encoding="utf-8")
    (tmp_path / "tokenizer_config.json").write_text(json.dumps(SMALL_CONFIG), encoding="utf-8")
    with pytest.raises(HFLoadError, match=message) as raised:
        fennimar.hf.from_pretrained(tmp_path, data_dir=tmp_path / "data")
    assert "\n" not in str(raised.value)
    assert not (tmp_path / "data").exists() or not any((tmp_path / "data").glob("*.enc"))


def test_missing_directory_and_files(tmp_path):
    with pytest.raises(HFLoadError, match="does not exist"):
        fennimar.hf.from_pretrained(tmp_path / "nowhere")
    with pytest.raises(HFLoadError, match="holds no tokenizer.json"):
        fennimar.hf.from_pretrained(tmp_path)


def test_a_changed_tokenizer_json_is_read_again(small_dir, tmp_path):
    """The summary kept in the data directory never stands for a file that changed since."""
    from conftest import SMALL_CONFIG, small_doc

    directory, data_dir = tmp_path / "tok", tmp_path / "data"
    directory.mkdir()
    doc = small_doc()
    (directory / "tokenizer.json").write_text(json.dumps(doc), encoding="utf-8")
    (directory / "tokenizer_config.json").write_text(json.dumps(SMALL_CONFIG), encoding="utf-8")
    first = fennimar.hf.from_pretrained(directory, data_dir=data_dir)
    assert len(first) == 266 and list((data_dir / "hf-index").glob("*.json"))
    assert len(fennimar.hf.from_pretrained(directory, data_dir=data_dir)) == 266
    doc["added_tokens"].append(dict(doc["added_tokens"][-1], id=266, content="<extra>"))
    doc["model"]["vocab"]["<extra>"] = 266
    (directory / "tokenizer.json").write_text(json.dumps(doc), encoding="utf-8")
    again = fennimar.hf.from_pretrained(directory, data_dir=data_dir)
    assert len(again) == 267 and again.encode("a<extra>") == [0, 100, 266, 1]
    with pytest.raises(HFLoadError, match="changed since it was loaded"):
        first.save_pretrained(tmp_path / "saved")
