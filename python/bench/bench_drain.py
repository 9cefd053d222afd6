#!/usr/bin/env python3
"""Throughput of velmor's batch path: drain() into NumPy arrays, beside the rate at which the
library delivered the same stream to the module's C++ callback.

A quote-front streams RECORDS records flat out to one subscription of a whole exchange; the
script drains them in batches while they arrive and prints
  - delivery: records/s the C++ callback received (first to last record's recv_time),
  - end to end: records/s from the first record received to the last one drained,
  - drain(): records/s of the batch conversion alone, over a stream queued beforehand,
  - for comparison, the per-object loop (quotes() + to_dict()) over a shorter stream,
and MET / NOT MET against 500,000 records/s for drain(), measured on records already queued
(so that neither the network nor the front's pace is in the figure).

Usage: bench_drain.py [--quote-front PATH] [--records N]
  (PYTHONPATH=build/python python3 python/bench/bench_drain.py --quote-front build/server/quote-front)
"""

import argparse
import os
import re
import subprocess
import time

import velmor

GOAL = 500000


def start_front(path, records, per_push):
    proc = subprocess.Popen(
        [path, "--listen", "127.0.0.1:0", "--account", "1001:123456", "--no-request-log",
         "--no-stream-stats", "--quiet", "--push-rate", "0", "--options", "0",
         "--flat-out", str(records), "--records-per-push", str(per_push)],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    m = re.search(r"\(port (\d+)\)", proc.stdout.readline())
    if not m:
        proc.kill()
        raise SystemExit("quote-front did not start")
    return proc, "tcp://127.0.0.1:%s" % m.group(1)


def stop(proc):
    proc.terminate()
    proc.wait(10)


def session(url, queue_size):
    api = velmor.MdApi(queue_size=queue_size, overflow="drop_newest")
    api.connect(url, timeout=10)
    api.login("1001", "123456")
    return api


def bench_stream(path, records):
    """Drains while the stream arrives: does Python keep up with the library's delivery?"""
    proc, url = start_front(path, records, 10)
    try:
        with session(url, 1000000) as api:
            api.subscribe(exchange="SH")
            got, first_recv, last_recv = 0, None, 0.0
            while got < records:
                batch = api.drain(50000, timeout=5)
                if len(batch) == 0:
                    break  # the stream ended short (records were dropped)
                if first_recv is None:
                    first_recv = float(batch["recv_time"][0])
                last_recv = float(batch["recv_time"][-1])
                got += len(batch)
            end = time.time()
            dropped = api.stats()["dropped"]
    finally:
        stop(proc)
    return got, dropped, (got - 1) / (last_recv - first_recv), got / (end - first_recv)


def bench_batch(path, records):
    """The batch path alone: records queued first, then converted by drain()."""
    proc, url = start_front(path, records, 10)
    try:
        with session(url, records + 1000) as api:
            api.subscribe(exchange="SH")
            deadline = time.monotonic() + 120
            while api.stats()["received"] < records and time.monotonic() < deadline:
                time.sleep(0.05)
            queued = api.stats()["queued"]
            t0 = time.perf_counter()
            n = 0
            while n < queued:
                n += len(api.drain(50000))
            spent = time.perf_counter() - t0
    finally:
        stop(proc)
    return n, n / spent


def bench_objects(path, records):
    proc, url = start_front(path, records, 10)
    try:
        with session(url, records + 1000) as api:
            api.subscribe(exchange="SH")
            n, spent = 0, 0.0
            it = api.quotes(timeout=5, max_count=records)
            while True:
                t0 = time.perf_counter()
                q = next(it, None)
                if q is None:
                    break
                q.to_dict()
                spent += time.perf_counter() - t0
                n += 1
    finally:
        stop(proc)
    return n / spent


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--quote-front", default=os.path.join(here, "..", "..", "build", "server",
                                                          "quote-front"))
    ap.add_argument("--records", type=int, default=2000000)
    args = ap.parse_args()
    got, dropped, delivery, end_to_end = bench_stream(args.quote_front, args.records)
    batch_n, batch = bench_batch(args.quote_front, min(args.records, 500000))
    objects = bench_objects(args.quote_front, min(args.records, 200000))
    print("stream: %d records drained while arriving (dropped %d)" % (got, dropped))
    print("  C++ delivery to the module    %12.0f records/s" % delivery)
    print("  drained by Python, end to end %12.0f records/s" % end_to_end)
    print("batch path: %d queued records converted by drain()" % batch_n)
    print("  drain()                       %12.0f records/s" % batch)
    print("per-object loop quotes() + to_dict() %5.0f records/s" % objects)
    print("drain() >= %d records/s: %s" % (GOAL, "MET" if batch >= GOAL else "NOT MET"))

if __name__ == "__main__":
    main()
