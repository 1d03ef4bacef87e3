"""Downloading one pinned file over HTTP(S) or from a file:// URL.

The body is streamed into a temporary file beside the target, never held in
memory whole; a try gives up at a size cap, after a timeout without data, and
at an overall deadline (so a server trickling a byte now and then cannot hold
a fetch for hours). The file is renamed into place only when its sha256 is the
pinned one, so a wrong or cut-off body leaves nothing behind. Failures that
may pass (a refused or reset connection, a timeout, a cut-off body, a 5xx or
429 answer) are tried again a few times with a growing pause; the others (a
404, a wrong hash, a body over the cap, a try past its deadline, a redirect
loop) are final at once. A caller that reads from a mirror forbids
redirects to another host: a mirror means "contact nothing else". Proxies come from
the standard environment variables (http_proxy, https_proxy, no_proxy), as
urllib reads them.
"""

from __future__ import annotations

import contextlib
import hashlib
import http.client
import os
import socket
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request
from pathlib import Path

from _fennimar import __version__

DEFAULT_TIMEOUT = 30.0  # seconds without a byte before a try is given up
DEFAULT_DEADLINE = 600.0  # seconds a whole try may take, however steadily the bytes come
DEFAULT_MAX_BYTES = 256 << 20
DEFAULT_ATTEMPTS = 3
RETRY_PAUSE = 1.0  # seconds before the second try; twice that before the third
_BLOCK = 1 << 16


class DownloadError(Exception):
    """A file could not be downloaded as pinned; `reason` is the short why."""

    def __init__(self, url: str, reason: str, transient: bool = False):
        reason = " ".join(reason.split())  # servers' and urllib's texts may span lines; errors are one line
        super().__init__(url, reason)
        self.url = url
        self.reason = reason
        self.transient = transient

    def __str__(self) -> str:
        return f"{self.url}: {self.reason}"


class _SameHostRedirects(urllib.request.HTTPRedirectHandler):
    """Follows a redirect only to the host the request went to."""

    def redirect_request(self, req, fp, code, msg, headers, newurl):
        here, there = urllib.parse.urlsplit(req.full_url), urllib.parse.urlsplit(newurl)
        if (there.hostname or "").lower() != (here.hostname or "").lower():
            fp.close()
            raise DownloadError(req.full_url, f"redirected to another host ({newurl}); refused, as a mirror "
                                "is the only place files are read from")
        return super().redirect_request(req, fp, code, msg, headers, newurl)


_REDIRECT_CODES = (301, 302, 303, 307, 308)


def _opener(other_hosts: bool):
    return urllib.request.build_opener() if other_hosts else urllib.request.build_opener(_SameHostRedirects)


def _get_once(url: str, target: Path, sha256: str, timeout: float, max_bytes: int, deadline: float,
              other_hosts: bool) -> None:
    request = urllib.request.Request(url, headers={"User-Agent": f"fennimar/{__version__}"})
    give_up_at = time.monotonic() + deadline
    fd, tmp = tempfile.mkstemp(prefix=f".{target.name}.", suffix=".part", dir=target.parent)
    try:
        digest = hashlib.sha256()
        size = 0
        with os.fdopen(fd, "wb") as out:
            try:
                with _opener(other_hosts).open(request, timeout=timeout) as response:
                    declared = response.headers.get("Content-Length")
                    if declared is not None and declared.isdigit() and int(declared) > max_bytes:
                        raise DownloadError(url, f"{int(declared)} bytes, more than the cap of {max_bytes}")
                    # read1: whatever has come, so a trickle cannot keep one read waiting for a full block.
                    while block := response.read1(_BLOCK):
                        if time.monotonic() > give_up_at:
                            raise DownloadError(url, f"not finished within {deadline:g} s ({size} bytes came); "
                                                "given up")
                        size += len(block)
                        if size > max_bytes:
                            raise DownloadError(url, f"more than the cap of {max_bytes} bytes")
                        digest.update(block)
                        out.write(block)
                    # A connection closed early ends the body quietly; only its length tells.
                    if declared is not None and declared.isdigit() and size < int(declared):
                        raise DownloadError(url, f"body cut off after {size} of {declared} bytes", True)
            except urllib.error.HTTPError as exc:
                exc.close()  # it holds the connection
                if exc.code in _REDIRECT_CODES:  # urllib stopped following: a loop, or too many
                    raise DownloadError(url, f"redirected in a loop or too many times (HTTP {exc.code})") from None
                transient = exc.code >= 500 or exc.code == 429
                raise DownloadError(url, f"HTTP {exc.code} {exc.reason}", transient) from None
            except urllib.error.URLError as exc:
                reason = exc.reason
                if isinstance(reason, (socket.timeout, TimeoutError)):
                    raise DownloadError(url, f"no answer within {timeout:g} s", True) from None
                text = getattr(reason, "strerror", None) or str(reason)
                # Neither a missing file:// path nor a host name that does not
                # resolve (as opposed to a resolver that failed for now) will
                # appear by asking again.
                unknown_host = isinstance(reason, socket.gaierror) and reason.errno == socket.EAI_NONAME
                transient = not (isinstance(reason, FileNotFoundError) or url.startswith("file:") or unknown_host)
                raise DownloadError(url, f"cannot connect ({text})", transient) from None
            except (socket.timeout, TimeoutError):
                raise DownloadError(url, f"no answer within {timeout:g} s", True) from None
            except http.client.IncompleteRead as exc:
                raise DownloadError(url, f"body cut off after {size + len(exc.partial)} bytes", True) from None
            except (http.client.HTTPException, ConnectionError) as exc:
                raise DownloadError(url, f"connection failed ({exc.__class__.__name__}: {exc})", True) from None
            except FileNotFoundError:
                raise DownloadError(url, "no such file") from None
            out.flush()
            os.fsync(out.fileno())
        found = digest.hexdigest()
        if sha256 is not None and found != sha256:
            raise DownloadError(url, f"sha256 {found}, expected {sha256} ({size} bytes); refused")
        os.chmod(tmp, 0o644)
        os.replace(tmp, target)
    finally:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(tmp)


def download(
    url: str,
    target: str | os.PathLike[str],
    sha256: str | None,
    *,
    timeout: float | None = None,
    max_bytes: int | None = None,
    attempts: int | None = None,
    deadline: float | None = None,
    other_hosts: bool = True,
) -> Path:
    """Downloads `url` to `target` if its sha256 is `sha256` (None: any
    content, checked by the caller); DownloadError otherwise. Unset limits
    are the module's defaults. `other_hosts=False` refuses a redirect to
    another host."""
    target = Path(target)
    timeout = timeout or DEFAULT_TIMEOUT
    max_bytes = max_bytes or DEFAULT_MAX_BYTES
    attempts = attempts or DEFAULT_ATTEMPTS
    deadline = deadline or DEFAULT_DEADLINE
    for attempt in range(1, attempts + 1):
        try:
            _get_once(url, target, sha256, timeout, max_bytes, deadline, other_hosts)
            return target
        except DownloadError as exc:
            if not exc.transient or attempt == attempts:
                if attempt > 1:
                    exc.reason += f" (after {attempt} tries)"
                raise
            time.sleep(RETRY_PAUSE * attempt)
    raise AssertionError("unreachable")
