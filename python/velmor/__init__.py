"""velmor: market data from a quote front, for Python.

    import velmor
    with velmor.MdApi() as api:
        api.connect("tcp://127.0.0.1:9000")
        api.login("1001", "123456")
        api.subscribe(["SH600000", "SZ000001"])
        for q in api.quotes(timeout=5):
            print(q.instrument_id, q.name, q.last, q.volume, q.bids[0], q.asks[0])

Every request blocks until the library has answered it and raises
velmor.Error (error_id, message) when it failed. Quotes wait in a bounded
queue (queue_size, overflow "drop_oldest" or "drop_newest"; stats() counts
what was dropped) and are read by iterating quotes(), by `async for` over
aquotes(), or handed to a callback set with set_callback().

Quotes fanned out by velmor-gateway over NATS JetStream: velmor.decode(payload)
turns a message's payload into the same Quote (any NATS client will do), and
velmor.nats_quotes(url, subject) iterates them through libnats:

    for q in velmor.nats_quotes("nats://127.0.0.1:4222", "velmor.md.stock.SH.>"):
        print(q.instrument_id, q.last)
"""

import asyncio

from ._velmor import Error, Instrument, Quote, QuoteIterator, _MdApi, decode

__all__ = ["Error", "Instrument", "MdApi", "Quote", "QuoteIterator", "decode"]

# Built when libnats was found (Debian's libnats-dev).
try:
    from ._velmor import nats_quotes  # noqa: F401

    __all__.append("nats_quotes")
except ImportError:
    pass


class MdApi(_MdApi):
    """One connection to a quote front; a context manager that releases it on exit."""

    async def aquotes(self, timeout=None):
        """Quotes as an asynchronous stream; ends after `timeout` seconds without one."""
        loop = asyncio.get_running_loop()
        fd = self._notify_fd()
        while not self.closed:
            q = self._try_pop()
            if q is not None:
                yield q
                continue
            ready = loop.create_future()

            def wake():
                if not ready.done():
                    ready.set_result(None)

            loop.add_reader(fd, wake)
            try:
                await asyncio.wait_for(ready, timeout)
            except asyncio.TimeoutError:
                return
            finally:
                loop.remove_reader(fd)
