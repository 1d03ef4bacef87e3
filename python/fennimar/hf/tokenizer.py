"""FennimarTokenizer: transformers' fast-tokenizer interface on a fennimar encoding.

It holds what from_pretrained read (files.py), the post-processor's template
(post_processor.py) and the special tokens (specials.py); the call lives in
call.py, decoding in decoding.py, the chat template in chat.py and saving in
saving.py. Token strings are built on first use, from the encoding's bytes.
"""

from __future__ import annotations

from dataclasses import dataclass

from . import call, decoding, specials
from .batch_encoding import batch_encoding
from .files import TokenizerFiles, added_tokens, check_decoder
from .post_processor import read_template


@dataclass(frozen=True)
class _PlainAddedToken:
    """transformers' AddedToken when tokenizers is not installed (same fields, same repr)."""

    content: str
    single_word: bool = False
    lstrip: bool = False
    rstrip: bool = False
    normalized: bool = False
    special: bool = False

    def __str__(self) -> str:
        return self.content

    def __repr__(self) -> str:
        return (f'AddedToken("{self.content}", rstrip={self.rstrip}, lstrip={self.lstrip}, '
                f"single_word={self.single_word}, normalized={self.normalized}, special={self.special})")


def _added_token_class():
    try:
        from tokenizers import AddedToken
    except ModuleNotFoundError:
        return _PlainAddedToken
    return AddedToken


class FennimarTokenizer:
    """A tokenizer that answers transformers' fast tokenizer's calls with fennimar's encoder."""

    is_fast = True
    # Worker threads of a batch call (0: one per core); a data loader that
    # runs its own workers sets 1.
    threads = 0

    def __init__(self, files: TokenizerFiles, encoding) -> None:
        config = files.config
        check_decoder(files.doc, files.directory)
        self.encoding = encoding
        self._files = files
        self.name_or_path = files.name_or_path
        self.init_kwargs = dict(files.raw_config)
        self._template = read_template(files.doc.get("post_processor"))
        self.model_max_length = int(config.get("model_max_length") or call.VERY_LARGE_INTEGER)
        self.padding_side = config.get("padding_side", "right")
        self.truncation_side = config.get("truncation_side", "right")
        self.model_input_names = list(config.get("model_input_names") or ["input_ids", "attention_mask"])
        self.clean_up_tokenization_spaces = bool(config.get("clean_up_tokenization_spaces", False))
        self.split_special_tokens = bool(config.get("split_special_tokens", False))
        self.chat_template = _chat_template(files)

        added = added_tokens(files.doc)
        self._added_by_id = {t.id: t for t in added}
        self._added_by_text = {t.content: t.id for t in added}
        self._base_range = lo, hi = files.base_range
        self._vocab_size = files.vocab_size
        self._size = (hi - lo) + sum(1 for i in self._added_by_id if not lo <= i < hi)
        self._strings: list[str] | None = None
        self._string_ids: dict[str, int] | None = None

        self._named = specials.named_specials(config)
        self._extras = specials.extra_specials(config)
        generic = config.get("tokenizer_class") in specials.GENERIC_CLASSES
        self._generic_class = generic
        self._refresh_specials()

    # ------------------------------------------------------------ special tokens

    def _refresh_specials(self) -> None:
        named_and_extra = set(specials.all_special_tokens(self._named, self._extras))
        if self._generic_class:
            flagged = {t.id for t in self._added_by_id.values() if t.special}
        else:
            flagged = {t.id for t in self._added_by_id.values() if t.content in named_and_extra}
        self._skipped_when_special = flagged

    def _special_id(self, attr: str) -> int | None:
        text = self._named.get(attr)
        return None if text is None else self._token_to_id(text)

    def _set_special(self, attr: str, value: object) -> None:
        text = specials.token_text(value)
        if text is None:
            self._named.pop(attr, None)
        else:
            self._named[attr] = text
        self._refresh_specials()

    def _special_text(self, attr: str) -> str | None:
        return self._named.get(attr)

    bos_token = property(lambda self: self._special_text("bos_token"), lambda self, v: self._set_special("bos_token", v))
    eos_token = property(lambda self: self._special_text("eos_token"), lambda self, v: self._set_special("eos_token", v))
    unk_token = property(lambda self: self._special_text("unk_token"), lambda self, v: self._set_special("unk_token", v))
    pad_token = property(lambda self: self._special_text("pad_token"), lambda self, v: self._set_special("pad_token", v))
    sep_token = property(lambda self: self._special_text("sep_token"), lambda self, v: self._set_special("sep_token", v))
    cls_token = property(lambda self: self._special_text("cls_token"), lambda self, v: self._set_special("cls_token", v))
    mask_token = property(lambda self: self._special_text("mask_token"), lambda self, v: self._set_special("mask_token", v))
    bos_token_id = property(lambda self: self._special_id("bos_token"))
    eos_token_id = property(lambda self: self._special_id("eos_token"))
    unk_token_id = property(lambda self: self._special_id("unk_token"))
    pad_token_id = property(lambda self: self._special_id("pad_token"))
    sep_token_id = property(lambda self: self._special_id("sep_token"))
    cls_token_id = property(lambda self: self._special_id("cls_token"))
    mask_token_id = property(lambda self: self._special_id("mask_token"))

    @property
    def all_special_tokens(self) -> list[str]:
        return specials.all_special_tokens(self._named, self._extras)

    @property
    def all_special_ids(self) -> list[int]:
        return [self._token_to_id(t) for t in self.all_special_tokens]

    @property
    def special_tokens_map(self) -> dict[str, str]:
        return dict(self._named)

    # ------------------------------------------------------------ vocabulary

    @property
    def vocab_size(self) -> int:
        """The model's vocabulary without the added tokens, as transformers counts it."""
        return self._vocab_size

    def __len__(self) -> int:
        return self._size

    def _token_strings(self) -> list[str]:
        if self._strings is None:
            lo, hi = self._base_range
            raw = self.encoding.decode_tokens_bytes(list(range(lo, hi)))
            self._strings = [decoding.token_string(b) for b in raw]
        return self._strings

    def _vocab_ids(self) -> dict[str, int]:
        if self._string_ids is None:
            lo = self._base_range[0]
            ids = {s: lo + r for r, s in enumerate(self._token_strings())}
            ids.update(self._added_by_text)
            self._string_ids = ids
        return self._string_ids

    def _token_to_id(self, token: str) -> int | None:
        found = self._added_by_text.get(token)
        return found if found is not None else self._vocab_ids().get(token)

    def _id_to_token(self, i: int) -> str | None:
        token = self._added_by_id.get(i)
        if token is not None:
            return token.content
        lo, hi = self._base_range
        return self._token_strings()[i - lo] if lo <= i < hi else None

    def get_vocab(self) -> dict[str, int]:
        return dict(self._vocab_ids())

    def get_added_vocab(self) -> dict[str, int]:
        return {t.content: i for i, t in sorted(self._added_by_id.items())}

    @property
    def added_tokens_decoder(self) -> dict:
        cls = _added_token_class()
        flagged = self._skipped_when_special
        return {
            i: cls(t.content, single_word=t.single_word, lstrip=t.lstrip, rstrip=t.rstrip,
                   normalized=t.normalized, special=i in flagged)
            for i, t in sorted(self._added_by_id.items())
        }

    def convert_ids_to_tokens(self, ids, skip_special_tokens: bool = False):
        if isinstance(ids, int) or (hasattr(ids, "ndim") and ids.ndim == 0):
            return self._id_to_token(int(ids))
        skip = set(self.all_special_ids) if skip_special_tokens else ()
        return [self._id_to_token(i) for i in decoding.as_id_list(ids) if i not in skip]

    def convert_tokens_to_ids(self, tokens):
        if isinstance(tokens, str):
            found = self._token_to_id(tokens)
            return found if found is not None else self.unk_token_id
        return [self.convert_tokens_to_ids(t) for t in tokens]

    def convert_tokens_to_string(self, tokens: list[str]) -> str:
        added = self._added_by_text
        return b"".join(
            t.encode("utf-8", "surrogatepass") if t in added else decoding.string_bytes(t) for t in tokens
        ).decode("utf-8", "replace")

    # ------------------------------------------------------------ encoding

    def __call__(self, text=None, text_pair=None, *, add_special_tokens: bool = True, padding=False,
                 truncation=None, max_length=None, pad_to_multiple_of=None, return_tensors=None,
                 return_attention_mask=None, return_token_type_ids=None, padding_side=None, **kwargs):
        _refuse_unsupported(kwargs)
        opts = call.CallOptions(
            self, add_special_tokens=add_special_tokens, padding=padding, truncation=truncation,
            max_length=max_length, pad_to_multiple_of=pad_to_multiple_of, return_tensors=return_tensors,
            return_attention_mask=return_attention_mask, return_token_type_ids=return_token_type_ids,
            padding_side=padding_side,
        )
        batched = not isinstance(text, str)
        if text is None:
            raise ValueError("fennimar: give the text to encode (a str or a list of str)")
        texts = list(text) if batched else [text]
        pairs = None
        if text_pair is not None:
            pairs = list(text_pair) if batched else [text_pair]
            if len(pairs) != len(texts):
                raise ValueError(f"fennimar: {len(texts)} texts but {len(pairs)} text pairs")
        for t in texts + (pairs or []):
            if not isinstance(t, str):
                raise TypeError(f"fennimar: texts must be str, not {type(t).__name__}")
        parts = call.encode_parts(self.encoding, texts + (pairs or []), not self.split_special_tokens, self.threads)
        firsts, seconds = parts[: len(texts)], (parts[len(texts):] if pairs is not None else None)
        rows = call.build_rows(firsts, seconds, self._template, opts)
        data = call.assemble(rows, opts, self.pad_token_id, batched)
        return batch_encoding(data)

    def encode(self, text, text_pair=None, add_special_tokens: bool = True, padding=False, truncation=None,
               max_length=None, return_tensors=None, **kwargs):
        out = self(text, text_pair, add_special_tokens=add_special_tokens, padding=padding, truncation=truncation,
                   max_length=max_length, return_tensors=return_tensors, **kwargs)
        return out["input_ids"]

    def tokenize(self, text: str, pair: str | None = None, add_special_tokens: bool = False, **kwargs) -> list[str]:
        ids = self.encode(text, pair, add_special_tokens=add_special_tokens, **kwargs)
        return [self._id_to_token(i) for i in ids]

    def num_special_tokens_to_add(self, pair: bool = False) -> int:
        return self._template.added(pair)

    # ------------------------------------------------------------ decoding

    def decode(self, token_ids, skip_special_tokens: bool = False, clean_up_tokenization_spaces: bool | None = None,
               **kwargs) -> str:
        text = decoding.decode_ids(self, decoding.as_id_list(token_ids), skip_special_tokens)
        clean = self.clean_up_tokenization_spaces if clean_up_tokenization_spaces is None else clean_up_tokenization_spaces
        return decoding.clean_up_tokenization(text) if clean else text

    def batch_decode(self, sequences, skip_special_tokens: bool = False,
                     clean_up_tokenization_spaces: bool | None = None, **kwargs) -> list[str]:
        if hasattr(sequences, "tolist"):
            sequences = sequences.tolist()
        return [self.decode(s, skip_special_tokens, clean_up_tokenization_spaces, **kwargs) for s in sequences]

    # ------------------------------------------------------------ chat and saving

    def apply_chat_template(self, conversation, tools=None, documents=None, chat_template=None,
                            add_generation_prompt: bool = False, continue_final_message: bool = False,
                            tokenize: bool = True, padding=False, truncation: bool = False, max_length=None,
                            return_tensors=None, return_dict: bool = True, return_assistant_tokens_mask: bool = False,
                            tokenizer_kwargs=None, **kwargs):
        from .chat import apply_chat_template

        return apply_chat_template(
            self, conversation, tools=tools, documents=documents, chat_template=chat_template,
            add_generation_prompt=add_generation_prompt, continue_final_message=continue_final_message,
            tokenize=tokenize, padding=padding, truncation=truncation, max_length=max_length,
            return_tensors=return_tensors, return_dict=return_dict,
            return_assistant_tokens_mask=return_assistant_tokens_mask, tokenizer_kwargs=tokenizer_kwargs, **kwargs,
        )

    def save_pretrained(self, save_directory, **kwargs):
        from .saving import save_pretrained

        return save_pretrained(self, save_directory, **kwargs)

    def __repr__(self) -> str:
        return (f"FennimarTokenizer(name_or_path={self.name_or_path!r}, vocab_size={self.vocab_size}, "
                f"encoding={self.encoding.name!r}, model_max_length={self.model_max_length}, "
                f"padding_side={self.padding_side!r}, truncation_side={self.truncation_side!r}, "
                f"special_tokens={self.special_tokens_map})")


# Keywords trainers pass with their default values; any other value asks for
# something this tokenizer does not do, which is said rather than ignored.
# `verbose` only governs transformers' warnings, so any value goes.
_NEUTRAL_KWARGS = {
    "return_overflowing_tokens": False, "return_special_tokens_mask": False, "return_offsets_mapping": False,
    "return_length": False, "stride": 0, "is_split_into_words": False,
    "text_target": None, "text_pair_target": None,
}


def _refuse_unsupported(kwargs: dict) -> None:
    for key, value in kwargs.items():
        if key == "verbose":
            continue
        if key not in _NEUTRAL_KWARGS:
            raise TypeError(f"fennimar: the tokenizer call takes no argument {key!r}")
        if value != _NEUTRAL_KWARGS[key]:
            raise NotImplementedError(f"fennimar: {key}={value!r} is not supported")


def _chat_template(files: TokenizerFiles):
    path = files.directory / "chat_template.jinja"
    if path.is_file():
        return path.read_text(encoding="utf-8")
    return files.config.get("chat_template")
