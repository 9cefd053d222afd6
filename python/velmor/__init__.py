"""velmor: market data from a quote front, for Python.

    import velmor
    with velmor.MdApi() as api:
        api.connect("tcp://127.0.0.1:9000")
        api.login("1001", "123456")
        api.subscribe(["SH600000", "SZ000001"])
        for q in api.quotes(timeout=5):
            print(q.instrument_id, q.name, q.last, q.volume, q.bids[0], q.asks[0])

Every request blocks until the library has answered it and raises velmor.Error (or one of
its subclasses ConnectError, ConnectTimeout, LoginRefused, SubscriptionRefused, Timeout),
with .code and .text, when it failed; the codes are the ERR_* constants and error_text(code)
describes one. Quotes wait in a bounded queue (queue_size, overflow "drop_oldest" or
"drop_newest"; stats() counts what was dropped) and are read one by one with quotes(), by
`async for` over aquotes(), in batches as NumPy arrays with drain(), or handed to a callback
set with set_callback(). In asyncio, aconnect(), alogin() and asubscribe() are awaitable and
aevents() streams the connection's state changes.

Quotes fanned out by velmor-gateway over NATS JetStream: velmor.decode(payload)
turns a message's payload into the same Quote (any NATS client will do), and
velmor.nats_quotes(url, subject) iterates them through libnats:

    for q in velmor.nats_quotes("nats://127.0.0.1:4222", "velmor.md.stock.SH.>"):
        print(q.instrument_id, q.last)
"""

import asyncio
import collections
import functools

from ._velmor import (
    ERR_CONNECT_FAILED,
    ERR_FAILED,
    ERR_INVALID_INSTRUMENT,
    ERR_LOGIN_REFUSED,
    ERR_NOT_SENT,
    ERR_SUBSCRIBE_REFUSED,
    ERR_UNSUBSCRIBE_REFUSED,
    HEADER_VERSION,
    OK,
    QUOTE_DTYPE_FIELDS,
    TRADING_TZ,
    ConnectError,
    ConnectTimeout,
    Error,
    Instrument,
    LoginRefused,
    Quote,
    QuoteIterator,
    SubscriptionRefused,
    Timeout,
    _MdApi,
    decode,
    error_text,
    library_version,
)
from ._frame import to_frame

__version__ = library_version()

__all__ = [
    "ERR_CONNECT_FAILED", "ERR_FAILED", "ERR_INVALID_INSTRUMENT", "ERR_LOGIN_REFUSED",
    "ERR_NOT_SENT", "ERR_SUBSCRIBE_REFUSED", "ERR_UNSUBSCRIBE_REFUSED", "HEADER_VERSION", "OK",
    "ConnectError", "ConnectTimeout", "Error", "Instrument", "LoginRefused", "MdApi", "Quote",
    "QuoteIterator", "StateEvent", "SubscriptionRefused", "Timeout", "QUOTE_DTYPE",
    "QUOTE_DTYPE_FIELDS", "TRADING_TZ", "decode", "error_text", "library_version", "to_frame",
    "__version__",
]

# Built when libnats was found (Debian's libnats-dev).
try:
    from ._velmor import nats_quotes  # noqa: F401

    __all__.append("nats_quotes")
except ImportError:
    pass

StateEvent = collections.namedtuple("StateEvent", "kind code text time")
StateEvent.__doc__ = """A change of the connection's state.

kind: "connected" (connect() succeeded), "connect_failed", "lost" (the connection dropped;
the library reconnects by itself), "restored" (connected again), "subscriptions_restored"
(the first quote after a return: the library has restored the subscriptions),
"restore_refused" (the front refused to restore a subscription; text says which).
code: the library's reason or error code (0 when none); text: its text; time: seconds since
1970 when the module saw it."""
StateEvent.kind.__doc__ = "What happened (see StateEvent)."
StateEvent.code.__doc__ = "The library's reason or error code; 0 when none."
StateEvent.text.__doc__ = "The library's or the front's text; empty when none."
StateEvent.time.__doc__ = "When the module saw the event: seconds since 1970."


def __getattr__(name):
    # QUOTE_DTYPE needs numpy, which the rest of the module does without.
    if name == "QUOTE_DTYPE":
        import numpy

        return numpy.dtype(QUOTE_DTYPE_FIELDS)
    raise AttributeError("module 'velmor' has no attribute %r" % name)


async def _wait_fd(fd, timeout):
    """Waits until fd is readable; False after timeout seconds (None: no limit)."""
    loop = asyncio.get_running_loop()
    ready = loop.create_future()

    def wake():
        if not ready.done():
            ready.set_result(None)

    loop.add_reader(fd, wake)
    try:
        await asyncio.wait_for(ready, timeout)
        return True
    except asyncio.TimeoutError:
        return False
    finally:
        loop.remove_reader(fd)


class MdApi(_MdApi):
    """One connection to a quote front; a context manager that releases it on exit.

    MdApi(log_dir=None, queue_size=100000, overflow="drop_oldest")

    Blocking calls: connect, login, logout, query, subscribe, unsubscribe, quotes, drain.
    Their awaitable forms for asyncio: aconnect, alogin, alogout, aquery, asubscribe,
    aunsubscribe, adrain; aquotes and aevents are asynchronous streams.
    """

    async def _call(self, fn, *args, **kwargs):
        # The blocking call runs on the loop's executor and releases the GIL while it waits,
        # so the event loop goes on meanwhile.
        loop = asyncio.get_running_loop()
        return await loop.run_in_executor(None, functools.partial(fn, self, *args, **kwargs))

    async def aconnect(self, front, timeout=30.0):
        """connect() as a coroutine: `await api.aconnect("tcp://127.0.0.1:9000")`."""
        return await self._call(_MdApi.connect, front, timeout=timeout)

    async def alogin(self, account, password, kind="stock", app_id=None, timeout=30.0):
        """login() as a coroutine; returns the same dict."""
        return await self._call(_MdApi.login, account, password, kind=kind, app_id=app_id,
                                timeout=timeout)

    async def alogout(self, account=None, kind=None, timeout=10.0):
        """logout() as a coroutine."""
        return await self._call(_MdApi.logout, account=account, kind=kind, timeout=timeout)

    async def aquery(self, kind="stock", exchange=None, timeout=10.0):
        """query() as a coroutine."""
        return await self._call(_MdApi.query, kind=kind, exchange=exchange, timeout=timeout)

    async def asubscribe(self, ids=None, *, exchange=None, kind=None, timeout=30.0):
        """subscribe() as a coroutine; returns the newly subscribed IDs."""
        return await self._call(_MdApi.subscribe, ids, exchange=exchange, kind=kind,
                                timeout=timeout)

    async def aunsubscribe(self, ids=None, *, exchange=None, kind=None, timeout=30.0):
        """unsubscribe() as a coroutine."""
        return await self._call(_MdApi.unsubscribe, ids, exchange=exchange, kind=kind,
                                timeout=timeout)

    async def adrain(self, max_n=100000, timeout=None):
        """drain() for asyncio: waits (without blocking the loop) up to timeout seconds for
        the first quote, then returns up to max_n queued quotes as one array."""
        fd = self._notify_fd()  # armed before the queue is looked at: no wake-up is missed
        batch = self.drain(max_n)
        if len(batch) == 0 and max_n > 0 and await _wait_fd(fd, timeout):
            batch = self.drain(max_n)
        return batch

    async def aquotes(self, timeout=None):
        """Quotes as an asynchronous stream; ends after `timeout` seconds without one."""
        fd = self._notify_fd()
        while not self.closed:
            q = self._try_pop()
            if q is not None:
                yield q
                continue
            if not await _wait_fd(fd, timeout):
                return

    async def aevents(self, timeout=None):
        """The connection's state changes (StateEvent) as an asynchronous stream, from the
        first one this object saw; ends after `timeout` seconds without one or on close()."""
        fd = self._event_fd()
        while not self.closed:
            e = self._pop_event(0)
            if e is not None:
                yield StateEvent(*e)
                continue
            if not await _wait_fd(fd, timeout):
                return

    def events(self, timeout=None):
        """The same events as aevents(), for code without an event loop: an iterator that ends
        after `timeout` seconds without one (None: waits until close())."""
        while not self.closed:
            e = self._pop_event(0.1 if timeout is None else timeout)
            if e is not None:
                yield StateEvent(*e)
            elif timeout is not None:
                return
