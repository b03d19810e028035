# What the python3 clients of the server-process tests share: their checks, a socket on
# the server, its messages read with a time limit. The tests run the clients with this
# folder on PYTHONPATH (by hand: PYTHONPATH=tests/py python3 tests/rx/py/snd_ws.py PORT modes).
import asyncio
import time

import websockets


class Checks:
    """A script's checks, called with a condition and what it means: the failures are
    printed and kept in fails; with verbose the checks that held are printed too."""

    def __init__(self, verbose=False):
        self.fails = []
        self.verbose = verbose

    def __call__(self, cond, what):
        if self.verbose:
            print(("ok:   " if cond else "FAIL: ") + what)
        elif not cond:
            print("FAIL:", what)
        if not cond:
            self.fails.append(what)


def text(m):
    """A message as text; a binary frame byte for byte as Latin-1."""
    return m.decode("latin-1") if isinstance(m, bytes) else m


async def connect(port, path, host="127.0.0.1", **options):
    """A socket on the server's path, taking messages of any size."""
    return await websockets.connect("ws://%s:%d/%s" % (host, port, path), max_size=None, **options)


async def recv(ws, t):
    """The next message as text; None when none came within t seconds or the socket ended."""
    try:
        return text(await asyncio.wait_for(ws.recv(), t))
    except Exception:
        return None


async def until(ws, prefix, t=5.0, raw=False):
    """The first message starting with prefix (those before it are passed over), as text or,
    with raw, as it came; None when none came within t seconds."""
    end = time.monotonic() + t
    while time.monotonic() < end:
        try:
            m = await asyncio.wait_for(ws.recv(), end - time.monotonic())
        except Exception:
            return None
        if text(m).startswith(prefix):
            return m if raw else text(m)
    return None


async def replies(ws, prefix, t):
    """The messages, as text, up to and including the first that starts with prefix, or all
    that came within t seconds."""
    got = []
    end = time.monotonic() + t
    while time.monotonic() < end:
        m = await recv(ws, end - time.monotonic())
        if m is None:
            break
        got.append(m)
        if m.startswith(prefix):
            break
    return got
