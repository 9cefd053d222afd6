"""Fixtures of the velmor tests: a real quote-front process and what its streams carry."""

import datetime
import json
import os
import re
import signal
import subprocess

import pytest

import velmor

ACCOUNT = "1001"
PASSWORD = "123456"
STOCK_LIST = "getstring(898).in('{}') && getlong(719) < 1000000"
STOCK_EXCHANGE = "((getstring(599) == '{}') && (getlong(719) < 1000000))"
OPTION_EXCHANGE = "((getstring(599) == '{}') && (getlong(719) > 9999999))"


def _tool(name):
    path = os.environ.get(name)
    if not path or not os.access(path, os.X_OK):
        raise RuntimeError("%s must name the built program (ctest sets it)" % name)
    return path


class Front:
    """A quote-front process on a free loopback port."""

    def __init__(self, *extra):
        self.proc = subprocess.Popen(
            [_tool("VELMOR_QUOTE_FRONT"), "--listen", "127.0.0.1:0",
             "--account", "%s:%s" % (ACCOUNT, PASSWORD), "--tick-ms", "0",
             "--trading-date", "20240315",
             "--push-rate", "400", "--records-per-push", "2",
             "--no-request-log", "--quiet", *extra],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        line = self.proc.stdout.readline()
        m = re.search(r"\(port (\d+)\)", line)
        if not m:
            self.proc.kill()
            raise RuntimeError("quote-front did not start: %r" % line)
        self.port = int(m.group(1))
        self.url = "tcp://127.0.0.1:%d" % self.port

    def signal(self, sig):
        self.proc.send_signal(sig)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()


@pytest.fixture
def front():
    f = Front()
    yield f
    f.stop()


@pytest.fixture
def api(front):
    """A connected and logged-in stock API object."""
    with velmor.MdApi() as a:
        a.connect(front.url, timeout=10)
        a.login(ACCOUNT, PASSWORD)
        yield a


def expected(condition, count=None):
    """What a stream over condition carries: its snapshots, then `count` stream records."""
    cmd = [_tool("VELMOR_STREAM_EXPECT"), "--condition", condition]
    cmd += ["--snapshot"] if count is None else ["--count", str(count)]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    return [json.loads(line) for line in out.splitlines()]


CST = datetime.timezone(datetime.timedelta(hours=8))


def _price(v):
    return v / 10000.0


def _stamp(e):
    """The trading day and (hour, minute, second, millisecond) of an expected record."""
    t = e["update_time"] % 10**9
    return ((e["update_time"] // 10**9) % 10**8,
            (t // 10**7, (t // 10**5) % 100, (t // 1000) % 100, t % 1000))


def assert_quote(q, e):
    """Every attribute of a delivered quote against the record the front sent."""
    where = "%s%s k=%s" % (e["exchange"], e["code"], e["k"])
    assert q.instrument_id == e["exchange"] + e["code"], where
    assert q.exchange == e["exchange"] and q.security_id == e["code"], where
    assert q.name == bytes.fromhex(e["name_gbk"]).decode("gbk").strip(), where
    assert q.kind == ("option" if e["kind"] == 1 else "stock"), where
    day, (h, mi, s, ms) = _stamp(e)
    assert q.trading_day == day, where
    assert q.update_time_text == "%02d:%02d:%02d.%03d" % (h, mi, s, ms), where
    assert q.update_time == datetime.datetime(day // 10000, day // 100 % 100, day % 100,
                                              h, mi, s, ms * 1000, tzinfo=CST), where
    assert q.update_time.utcoffset() == datetime.timedelta(hours=8)
    for attr, key in [("last", "last"), ("turnover", "turnover"), ("high", "high"),
                      ("low", "low"), ("open", "open"), ("pre_close", "pre_close"),
                      ("upper_limit", "upper_limit"), ("lower_limit", "lower_limit")]:
        assert getattr(q, attr) == _price(e[key]), (where, attr)
    assert q.volume == e["volume"], where
    assert q.bids == tuple((_price(e["bid%d" % i]), e["bid_qty%d" % i]) for i in range(1, 6))
    assert q.asks == tuple((_price(e["ask%d" % i]), e["ask_qty%d" % i]) for i in range(1, 6))
    # Texts come stripped of the blanks that pad them in the record ("T111    ").
    assert q.trading_phase == bytes.fromhex(e["phase"]).rstrip(b"\0").decode("gbk").strip()
    assert q.trading_phase and not q.trading_phase.endswith(" "), where
    if e["kind"] == 1:
        assert q.contract_id == e["contract"].strip(), where
        assert q.strike == _price(e["strike"]), where
        assert q.pre_settlement == _price(e["pre_settle"]), where
        assert q.open_interest == e["open_interest"], where
        assert q.auction_reference_price == _price(e["ref_price"]), where
        assert q.pe_ratio1 is None
    else:
        assert q.contract_id is None and q.strike is None
    assert q.recv_time > 1.6e9


def assert_stream(quotes, condition):
    """quotes: the snapshots of the subscription in any order, then its stream in order."""
    snaps = expected(condition)
    n = len(snaps)
    assert len(quotes) > n, "no stream record after the snapshots"
    by_id = {e["exchange"] + e["code"]: e for e in snaps}
    for q in quotes[:n]:
        assert q.instrument_id in by_id, "unexpected snapshot of " + q.instrument_id
        assert_quote(q, by_id.pop(q.instrument_id))
    stream = quotes[n:]
    for q, e in zip(stream, expected(condition, len(stream))):
        assert_quote(q, e)
