"""Modules that give other tokenizer libraries' APIs on fennimar's encoder.

`import fennimar.compat.tiktoken as tiktoken` runs code written for tiktoken.
"""
