"""Proving that a call is running, without a clock.

With the interpreter's time slicing turned off, the main thread gives up the
interpreter lock only where it blocks, or inside a call that releases it.
A second thread, let go just before each call, therefore runs Python either
while that call is running (the call released the lock) or only once the
main thread waits for it after the call. `TurnDuringCalls` gives that thread
one turn per call and says which of the two it was; what the thread does in a
turn that came during the call (send a signal, say) happens while the call is
provably running.
"""

from __future__ import annotations

import sys
import threading
from collections.abc import Callable


class TurnDuringCalls:
    """`with TurnDuringCalls(action) as turns: turns.call(f, *args)` runs
    `action` on a second thread if that thread's turn comes while `f` runs;
    `turns.came_during_call` says whether it did."""

    def __init__(self, action: Callable[[], None]):
        self.action = action
        self.came_during_call = False
        self._in_call = False
        self._go = threading.Lock()
        self._turn_over = threading.Lock()
        self._go.acquire()
        self._turn_over.acquire()
        self._closing = False

    def __enter__(self) -> TurnDuringCalls:
        self._interval = sys.getswitchinterval()
        sys.setswitchinterval(1e6)  # no time slicing: the lock changes hands only where it is let go
        self._thread = threading.Thread(target=self._turns, daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self._closing = True
        self._go.release()
        self._thread.join()
        sys.setswitchinterval(self._interval)

    def _turns(self) -> None:
        while True:
            self._go.acquire()  # let go just before a call, or to close
            if self._closing:
                return
            # Holding the interpreter lock here means the main thread let go
            # of it: inside the call, or after it, waiting for this turn.
            self.came_during_call = self._in_call
            if self._in_call:
                self.action()
            self._turn_over.release()

    def call(self, f: Callable, *args):
        """f(*args), with the second thread's turn; whatever f raises is raised."""
        self.came_during_call = False
        self._in_call = True
        self._go.release()
        try:
            return f(*args)
        finally:
            self._in_call = False
            self._turn_over.acquire()
