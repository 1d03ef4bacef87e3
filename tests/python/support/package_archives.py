"""A small rank file and the package archives that carry it, as the fetch tests serve them."""

from __future__ import annotations

import base64
import hashlib
import io
import tarfile

# A rank file of the 256 byte tokens.
PAYLOAD = b"".join(base64.b64encode(bytes([b])) + b" %d\n" % b for b in range(256))
PAYLOAD_SHA = hashlib.sha256(PAYLOAD).hexdigest()


def tgz(members: dict[str, bytes]) -> bytes:
    """A gzipped tar archive (as npm packs) holding `members` (path -> contents)."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as t:
        for name, content in members.items():
            info = tarfile.TarInfo(name)
            info.size = len(content)
            t.addfile(info, io.BytesIO(content))
    return buf.getvalue()
