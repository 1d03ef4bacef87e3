"""Arrow producers that lie, built with ctypes as any producer of the PyCapsule
interface builds its structs: lengths and offsets whose sums or byte offsets
overflow, and a struct schema that declares children it does not give. Each
is a one-line ValueError from encode_arrow, count_arrow and
fennimar.arrow.encode_arrow, and the process lives (each case runs in a child
process, so a crash fails the case instead of the run)."""

from __future__ import annotations

import subprocess
import sys
import textwrap

import pytest

pytest.importorskip("pyarrow")

CHILD = textwrap.dedent(
    r"""
    import ctypes, sys
    from ctypes import POINTER, CFUNCTYPE, c_char_p, c_int64, c_void_p
    import fennimar, fennimar.arrow

    class Schema(ctypes.Structure):
        pass

    class Array(ctypes.Structure):
        pass

    SchemaRelease = CFUNCTYPE(None, POINTER(Schema))
    ArrayRelease = CFUNCTYPE(None, POINTER(Array))
    Schema._fields_ = [("format", c_char_p), ("name", c_char_p), ("metadata", c_char_p), ("flags", c_int64),
                       ("n_children", c_int64), ("children", POINTER(POINTER(Schema))),
                       ("dictionary", POINTER(Schema)), ("release", SchemaRelease), ("private_data", c_void_p)]
    Array._fields_ = [("length", c_int64), ("null_count", c_int64), ("offset", c_int64), ("n_buffers", c_int64),
                      ("n_children", c_int64), ("buffers", POINTER(c_void_p)), ("children", POINTER(POINTER(Array))),
                      ("dictionary", POINTER(Array)), ("release", ArrayRelease), ("private_data", c_void_p)]

    @SchemaRelease
    def release_schema(s):
        s.contents.release = SchemaRelease()

    @ArrayRelease
    def release_array(a):
        a.contents.release = ArrayRelease()

    capsule = ctypes.pythonapi.PyCapsule_New
    capsule.restype = ctypes.py_object
    capsule.argtypes = [c_void_p, c_char_p, c_void_p]
    offsets = (ctypes.c_int32 * 3)(0, 1, 2)
    data = ctypes.create_string_buffer(b"ab")

    class Producer:
        "A string array (or a struct) whose numbers come from the case."

        def __init__(self, length, offset, struct_children=0):
            self.schema = Schema(format=b"+s" if struct_children else b"u", name=b"", flags=2,
                                 n_children=struct_children, release=release_schema)
            self.buffers = (c_void_p * 3)(None, ctypes.addressof(offsets), ctypes.addressof(data))
            self.array = Array(length=length, null_count=0, offset=offset, n_buffers=3, buffers=self.buffers,
                               release=release_array)

        def __arrow_c_array__(self, requested_schema=None):
            return (capsule(ctypes.addressof(self.schema), b"arrow_schema", None),
                    capsule(ctypes.addressof(self.array), b"arrow_array", None))

    CASES = {
        "length and offset 2^62": lambda: Producer(1 << 62, 1 << 62),
        "offset 2^62, one row": lambda: Producer(1, 1 << 62),
        "struct of two children without them": lambda: Producer(1, 0, struct_children=2),
    }
    enc = fennimar.get_encoding("cl100k_base")
    make = CASES[sys.argv[1]]
    for name, call in [("encode_arrow", lambda: enc.encode_arrow(make())),
                       ("count_arrow", lambda: enc.count_arrow(make())),
                       ("fennimar.arrow.encode_arrow", lambda: fennimar.arrow.encode_arrow("cl100k_base", make()))]:
        try:
            result = call()
            print(name, "returned", result)
        except ValueError as e:
            print(name, "ValueError", str(e).replace("\n", "\\n"))
    """
)


@pytest.mark.parametrize(
    "case, words",
    [
        ("length and offset 2^62", "whose sum overflows"),
        ("offset 2^62, one row", "reaches past the end of memory"),
        ("struct of two children without them", "without their list"),
    ],
)
def test_a_lying_producer_gets_a_one_line_value_error(cl100k, case, words):
    result = subprocess.run([sys.executable, "-c", CHILD, case], capture_output=True, text=True)
    assert result.returncode == 0, f"the process died ({result.returncode}): {result.stderr[-2000:]}"
    lines = result.stdout.splitlines()
    assert [line.split(" ", 2)[:2] for line in lines] == [
        ["encode_arrow", "ValueError"], ["count_arrow", "ValueError"], ["fennimar.arrow.encode_arrow", "ValueError"]
    ], result.stdout
    for line in lines:
        assert words in line and "\\n" not in line, line
