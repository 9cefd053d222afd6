"""The asyncio face: awaitable requests and the connection-state event stream."""

import asyncio
import signal
import socket

import pytest

import velmor
from conftest import ACCOUNT, PASSWORD


async def expect_events(api, kinds, timeout=20):
    got = []
    async for e in api.aevents(timeout=timeout):
        assert isinstance(e, velmor.StateEvent) and e.time > 1.6e9
        got.append(e.kind)
        if len(got) == len(kinds):
            break
    assert got == kinds


def test_awaitable_requests_and_state_events(front):
    async def main():
        with velmor.MdApi() as api:
            await api.aconnect(front.url, timeout=10)
            await expect_events(api, ["connected"])
            with pytest.raises(velmor.LoginRefused):
                await api.alogin(ACCOUNT, "wrong")
            info = await api.alogin(ACCOUNT, PASSWORD)
            assert info["account"] == ACCOUNT
            assert await api.asubscribe(["SH600000"]) == ["SH600000"]
            with pytest.raises(velmor.SubscriptionRefused):
                await api.asubscribe(["SH999999"])
            assert len(await api.adrain(100, timeout=10)) >= 1
            front.signal(signal.SIGUSR2)  # the front drops every connection
            await expect_events(api, ["lost", "restored", "subscriptions_restored"])
            stats = api.stats()
            assert stats["reconnects"] == 1
            assert stats["subscriptions_restored"] == 1
            assert stats["records_delivered"] >= 1
            assert stats["last_latency_ns"] > 0
            # Quotes flow again without any request of ours.
            api.drain(10**6)
            assert len(await api.adrain(100, timeout=10)) >= 1

    asyncio.run(main())


def test_the_loop_runs_while_a_connect_waits():
    mute = socket.socket()  # accepts, never answers
    mute.bind(("127.0.0.1", 0))
    mute.listen(8)
    url = "tcp://127.0.0.1:%d" % mute.getsockname()[1]

    async def main():
        ticks = 0

        async def ticker():
            nonlocal ticks
            while True:
                await asyncio.sleep(0.01)
                ticks += 1

        t = asyncio.ensure_future(ticker())
        api = velmor.MdApi()
        with pytest.raises(velmor.ConnectTimeout):
            await api.aconnect(url, timeout=0.5)
        api.close()
        t.cancel()
        return ticks

    try:
        assert asyncio.run(main()) > 5
    finally:
        mute.close()
