"""velmor against a real quote-front process."""

import asyncio
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import velmor
from conftest import (ACCOUNT, OPTION_EXCHANGE, PASSWORD, STOCK_EXCHANGE, STOCK_LIST,
                      assert_quote, assert_stream, expected)


def take(api, n, timeout=10):
    got = list(api.quotes(timeout=timeout, max_count=n))
    assert len(got) == n, "only %d of %d quotes arrived" % (len(got), n)
    return got


def wait_until(cond, timeout=20):
    deadline = time.monotonic() + timeout
    while not cond():
        assert time.monotonic() < deadline, "condition not reached"
        time.sleep(0.02)


def test_connect_unreachable_and_ok(front):
    # A port bound and released again: nobody listens there.
    with velmor.MdApi() as a:
        a.connect(front.url, timeout=10)
        assert a.connected
    dead = velmor.MdApi()
    front.stop()
    with pytest.raises(velmor.ConnectError) as e:
        dead.connect(front.url, timeout=10)
    assert e.value.error_id == e.value.code == velmor.ERR_CONNECT_FAILED == -17
    assert not isinstance(e.value, velmor.Timeout)
    assert not dead.connected
    dead.close()
    assert dead.closed
    with pytest.raises(velmor.Error):
        dead.login(ACCOUNT, PASSWORD)


@pytest.mark.parametrize("kind", ["stock", "option", "margin"])
def test_login_ok_and_refused(front, kind):
    with velmor.MdApi() as a:
        with pytest.raises(velmor.Error) as e:
            a.login(ACCOUNT, PASSWORD, kind=kind)
        assert e.value.error_id in (-1, -20)  # before connect
        a.connect(front.url, timeout=10)
        with pytest.raises(velmor.LoginRefused) as e:
            a.login(ACCOUNT, "wrong", kind=kind)
        assert e.value.code == velmor.ERR_LOGIN_REFUSED == -21
        assert e.value.message == e.value.text == "invalid account or password"
        assert str(e.value) == "[-21] invalid account or password"
        info = a.login(ACCOUNT, PASSWORD, kind=kind, app_id="pytest")
        assert info["account"] == ACCOUNT and info["kind"] == kind
        assert info["session_id"] > 0
        assert len(info["login_time"]) == 12


def test_argument_errors(front):
    with velmor.MdApi() as a:
        a.connect(front.url, timeout=10)
        cases = [
            (lambda: a.login(ACCOUNT, "p" * 19), ValueError),
            (lambda: a.login("a" * 21, PASSWORD), ValueError),
            (lambda: a.login(ACCOUNT, PASSWORD, kind="bond"), ValueError),
            (lambda: a.subscribe("SH600000"), TypeError),
            (lambda: a.subscribe(), ValueError),
            (lambda: a.subscribe(["SH600000"], exchange="SH"), ValueError),
            (lambda: a.subscribe([]), ValueError),
            (lambda: a.subscribe([""]), ValueError),
            (lambda: a.subscribe([600000]), TypeError),
            (lambda: a.query(kind="margin"), ValueError),
        ]
        for call, exc in cases:
            with pytest.raises(exc):
                call()
    with pytest.raises(ValueError):
        velmor.MdApi(overflow="block")
    with pytest.raises(ValueError):
        velmor.MdApi(queue_size=0)


def test_query_rows(api):
    rows = api.query("stock", "SH")
    want = expected(STOCK_EXCHANGE.format("SH"))
    assert [(r.exchange, r.security_id) for r in rows] == [(e["exchange"], e["code"]) for e in want]
    assert [r.name for r in rows] == [bytes.fromhex(e["name_gbk"]).decode("gbk") for e in want]
    assert rows[0].instrument_id == "SH600000"
    options = api.query("option")
    assert len(options) == len(expected(OPTION_EXCHANGE.format("SH"))) * 2
    with pytest.raises(AttributeError):
        rows[0].name = "x"


def test_subscribe_list_stream_equals_what_was_sent(api):
    assert api.subscribe(["SH600000", "SZ000001"]) == ["SH600000", "SZ000001"]
    assert_stream(take(api, 60), STOCK_LIST.format("SH600000,SZ000001"))
    # (Each subscribe call fetches the snapshots of its IDs again.)
    assert api.subscribe(["SH600000"]) == []  # already subscribed: nothing new
    with pytest.raises(velmor.SubscriptionRefused) as e:
        api.subscribe(["SH999999"])
    assert e.value.code == velmor.ERR_INVALID_INSTRUMENT == -38
    assert e.value.message == "无效证券代码:SH999999"


def test_subscribe_and_unsubscribe_by_exchange_and_list(api):
    assert api.subscribe(exchange="SZ") == ["SZ"]
    assert_stream(take(api, 80), STOCK_EXCHANGE.format("SZ"))
    assert api.subscribe(exchange="SZ") == []
    assert api.unsubscribe(exchange="SZ") == ["SZ"]
    with pytest.raises(velmor.SubscriptionRefused) as e:
        api.unsubscribe(exchange="SZ")
    assert (e.value.error_id, e.value.message) == (-40, "该交易所未订阅")
    with pytest.raises(velmor.Error) as e:
        api.unsubscribe(["SH600000"])
    assert (e.value.error_id, e.value.message) == (-40, "无已订阅的证券代码")
    assert api.subscribe(["SH600000"]) == ["SH600000"]
    assert api.unsubscribe(["SH600000"]) == ["SH600000"]
    # Everything: one answer with the marker, then nothing new until it is unsubscribed.
    assert api.subscribe(["SH600000"]) == ["SH600000"]
    assert api.subscribe(["*"]) == ["*"]
    assert api.subscribe(["SZ000001"]) == []
    with pytest.raises(velmor.Error) as e:
        api.unsubscribe(["SH600000"])
    assert (e.value.error_id, e.value.message) == (
        -40, "当前已订阅全部行情，不允许通过小批量行情退订。")
    assert api.unsubscribe(["*"]) == ["*"]
    assert api.subscribe(["SZ000001"]) == ["SZ000001"]


def test_option_stream(front):
    with velmor.MdApi() as a:
        a.connect(front.url, timeout=10)
        a.login(ACCOUNT, PASSWORD, kind="option")
        assert a.subscribe(exchange="SH") == ["SH"]
        quotes = take(a, 40)
        assert_stream(quotes, OPTION_EXCHANGE.format("SH"))
        assert all(q.kind == "option" for q in quotes)


def test_quote_is_immutable_and_converts_to_dict(api):
    api.subscribe(["SH600000"])
    q = take(api, 1)[0]
    for attr in ("last", "name", "bids", "recv_time"):
        with pytest.raises(AttributeError):
            setattr(q, attr, 1)
    d = q.to_dict()
    assert d["instrument_id"] == "SH600000" and d["last"] == q.last and d["bids"] == q.bids
    assert len(q.bids) == 5 and all(len(level) == 2 for level in q.asks)
    assert "SH600000" in repr(q)


def test_asyncio_stream(api):
    api.subscribe(["SH600000", "SZ000001"])

    async def collect():
        got = []
        async for q in api.aquotes(timeout=10):
            got.append(q)
            if len(got) == 30:
                break
        return got

    quotes = asyncio.run(collect())
    assert len(quotes) == 30
    assert_stream(quotes, STOCK_LIST.format("SH600000,SZ000001"))

    async def idle():
        return [q async for q in api.aquotes(timeout=0.2)]

    api.unsubscribe(["SH600000", "SZ000001"])
    while api._try_pop() is not None:  # what was queued before the unsubscribe
        pass
    start = time.monotonic()
    asyncio.run(idle())  # ends on its timeout once nothing comes
    assert time.monotonic() - start < 5


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_callback_gets_quotes_and_survives_its_exceptions(api):
    got = []
    done = threading.Event()

    def on_quote(q):
        got.append(q)
        if len(got) == 3:
            raise RuntimeError("application fault")  # reported, delivery goes on
        if len(got) == 40:
            done.set()

    api.set_callback(on_quote)
    with pytest.raises(RuntimeError):
        next(iter(api.quotes(timeout=1)))  # the callback owns the queue
    api.subscribe(["SH600000", "SZ000001"])
    assert done.wait(20)
    api.set_callback(None)
    assert_stream(got[:40], STOCK_LIST.format("SH600000,SZ000001"))
    take(api, 5)  # back to iterating


@pytest.mark.parametrize("policy", ["drop_oldest", "drop_newest"])
def test_overflow_policy_is_counted(front, policy):
    cond = STOCK_LIST.format("SH600000,SZ000001")
    with velmor.MdApi(queue_size=5, overflow=policy) as a:
        a.connect(front.url, timeout=10)
        a.login(ACCOUNT, PASSWORD)
        a.subscribe(["SH600000", "SZ000001"])
        wait_until(lambda: a.stats()["received"] >= 40)
        a.unsubscribe(["SH600000", "SZ000001"])
        # Records already on their way still arrive: wait until the count stands.
        last = [-1]

        def settled():
            n = a.stats()["received"]
            same, last[0] = n == last[0], n
            return same

        wait_until(lambda: settled() or time.sleep(0.2))
        s = a.stats()
        assert s["overflow"] == policy and s["capacity"] == 5 and s["queued"] == 5
        assert s["dropped"] == s["received"] - 5
        kept = take(a, 5)
        stream = expected(cond, s["received"] - 2)  # two snapshots, then the stream
        if policy == "drop_newest":
            assert_stream(kept, cond)  # the snapshots and the first three records
        else:
            for q, e in zip(kept, stream[-5:]):
                assert_quote(q, e)


def test_reconnect_after_server_drop(api, front):
    api.subscribe(["SH600000", "SZ000001"])
    take(api, 10)
    front.signal(signal.SIGUSR2)  # the front drops every connection
    wait_until(lambda: api.stats()["reconnects"] >= 1)
    wait_until(lambda: api.connected)
    while api._try_pop() is not None:
        pass
    after = take(api, 10)
    assert {q.instrument_id for q in after} == {"SH600000", "SZ000001"}


def test_logout_then_subscribe_anew(api):
    assert api.subscribe(["SH600000"]) == ["SH600000"]
    api.logout()
    assert api.connected  # a logout leaves the connection open
    with pytest.raises(velmor.Error):
        api.logout(account="2002")
    api.login(ACCOUNT, PASSWORD)
    assert api.subscribe(["SH600000"]) == ["SH600000"]


def test_clean_exit_leaves_no_thread(front):
    # The baseline is taken after one thread has come and gone, so that a
    # sanitizer's own helper thread (started with the first thread) is in it.
    script = textwrap.dedent("""
        import os, threading, time, velmor
        t = threading.Thread(target=lambda: None)
        t.start()
        t.join()
        before = set(os.listdir("/proc/self/task"))
        with velmor.MdApi() as api:
            api.connect(%r, timeout=10)
            api.login(%r, %r)
            api.subscribe(["SH600000"])
            api.set_callback(lambda q: None)
            api.set_callback(None)
            assert len(list(api.quotes(timeout=10, max_count=5))) == 5
            assert set(os.listdir("/proc/self/task")) - before
        # A joined thread's entry may stay in /proc for a moment after its join.
        deadline = time.monotonic() + 5
        while set(os.listdir("/proc/self/task")) - before and time.monotonic() < deadline:
            time.sleep(0.01)
        left = set(os.listdir("/proc/self/task")) - before
        print(len(left), threading.active_count())
    """) % (front.url, ACCOUNT, PASSWORD)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=60, env=os.environ)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["0", "1"]  # no thread left beside those from before


def test_close_from_inside_the_callback(front):
    a = velmor.MdApi()
    a.connect(front.url, timeout=10)
    a.login(ACCOUNT, PASSWORD)
    seen = []
    closed = threading.Event()
    errors = []

    def on_quote(q):
        seen.append(q)
        if len(seen) == 5:
            try:
                a.close()  # the callback's own thread cannot be joined: it ends by itself
            except Exception as exc:  # reported below
                errors.append(exc)
            closed.set()

    a.set_callback(on_quote)
    a.subscribe(["SH600000"])
    assert closed.wait(20)
    assert errors == [] and a.closed
    assert len(seen) == 5
