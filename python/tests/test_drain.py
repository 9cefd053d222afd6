"""Batches of quotes as NumPy structured arrays, against what the front sent."""

import datetime
import time

import numpy
import pytest

import velmor
from conftest import (ACCOUNT, OPTION_EXCHANGE, PASSWORD, STOCK_LIST, _price, _stamp, expected)


def wait_queued(api, n, timeout=20):
    deadline = time.monotonic() + timeout
    while api.stats()["queued"] < n:
        assert time.monotonic() < deadline, "only %d quotes queued" % api.stats()["queued"]
        time.sleep(0.02)


def assert_row(row, e):
    """One array row against the record the front sent (the same checks as for a Quote)."""
    where = "%s%s" % (e["exchange"], e["code"])
    assert row["instrument_id"] == e["exchange"] + e["code"], where
    assert (row["exchange"], row["security_id"]) == (e["exchange"], e["code"]), where
    assert row["kind"] == ("option" if e["kind"] == 1 else "stock"), where
    assert row["name"] == bytes.fromhex(e["name_gbk"]).decode("gbk").strip(), where
    day, (h, mi, s, ms) = _stamp(e)
    assert row["trading_day"] == day
    # The instant in UTC: the time of day is China Standard Time.
    utc = (datetime.datetime(day // 10000, day // 100 % 100, day % 100, h, mi, s, ms * 1000)
           - datetime.timedelta(hours=8))
    assert row["update_time"] == numpy.datetime64(utc, "ms"), where
    for col, key in [("last", "last"), ("turnover", "turnover"), ("high", "high"),
                     ("low", "low"), ("open", "open"), ("pre_close", "pre_close"),
                     ("upper_limit", "upper_limit"), ("lower_limit", "lower_limit")]:
        assert row[col] == _price(e[key]), (where, col)
    assert row["volume"] == e["volume"]
    for i in range(1, 6):
        assert (row["bid_price%d" % i], row["bid_qty%d" % i]) == (
            _price(e["bid%d" % i]), e["bid_qty%d" % i]), where
        assert (row["ask_price%d" % i], row["ask_qty%d" % i]) == (
            _price(e["ask%d" % i]), e["ask_qty%d" % i]), where
    assert row["trading_phase"] == bytes.fromhex(e["phase"]).rstrip(b"\0").decode("gbk").strip()
    if e["kind"] == 1:
        assert row["contract_id"] == e["contract"].strip()
        assert row["strike"] == _price(e["strike"])
        assert row["pre_settlement"] == _price(e["pre_settle"])
        assert row["open_interest"] == e["open_interest"]
        assert row["auction_reference_price"] == _price(e["ref_price"])
        assert numpy.isnan(row["pe_ratio1"]) and numpy.isnan(row["pe_ratio2"])
    else:
        assert row["contract_id"] == "" and row["open_interest"] == 0
        assert numpy.isnan(row["strike"]) and numpy.isnan(row["settlement"])
    assert row["recv_time"] > 1.6e9


@pytest.mark.parametrize("kind,ids,exchange,cond", [
    ("stock", ["SH600000", "SZ000001"], None, STOCK_LIST.format("SH600000,SZ000001")),
    ("option", None, "SH", OPTION_EXCHANGE.format("SH")),
])
def test_drain_rows_equal_what_was_sent(front, kind, ids, exchange, cond):
    with velmor.MdApi() as api:
        api.connect(front.url, timeout=10)
        api.login(ACCOUNT, PASSWORD, kind=kind)
        api.subscribe(ids, exchange=exchange)
        snaps = expected(cond)
        wait_queued(api, len(snaps) + 30)
        first = api.drain(max_n=len(snaps) + 10)
        assert first.dtype == velmor.QUOTE_DTYPE
        assert first.dtype.names == tuple(n for n, _ in velmor.QUOTE_DTYPE_FIELDS)
        assert len(first) == len(snaps) + 10  # bounded by max_n although more are queued
        rest = api.drain(max_n=10**6)
        assert len(rest) >= 20
        rows = numpy.concatenate([first, rest])
        assert api.stats()["delivered"] == len(rows)
        # Snapshots in any order, then the stream in the order sent.
        by_id = {e["exchange"] + e["code"]: e for e in snaps}
        for row in rows[:len(snaps)]:
            assert_row(row, by_id.pop(str(row["instrument_id"])))
        for row, e in zip(rows[len(snaps):], expected(cond, len(rows) - len(snaps))):
            assert_row(row, e)


def test_drain_empty_waits_at_most_its_timeout_and_to_frame(api):
    assert len(api.drain(0)) == 0
    start = time.monotonic()
    assert len(api.drain(100, timeout=0.3)) == 0
    assert 0.25 <= time.monotonic() - start < 5
    api.subscribe(["SZ000001"])
    batch = api.drain(100, timeout=10)  # waits for the first, then takes what is there
    assert len(batch) >= 1
    assert batch["security_id"][0] == "000001"  # IDs stay text, leading zeros and all
    with pytest.raises(ValueError):
        api.drain(-1)
    pandas = pytest.importorskip("pandas")
    frame = velmor.to_frame(batch)
    assert list(frame.columns) == list(batch.dtype.names)
    assert frame["security_id"].iloc[0] == "000001"
    t = frame["update_time"].iloc[0]
    assert t.utcoffset() == datetime.timedelta(hours=8)
    assert pandas.Timestamp(batch["update_time"][0], tz="UTC") == t
