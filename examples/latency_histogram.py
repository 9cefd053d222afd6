"""A histogram of the time between updates of each instrument in a live stream.

    VELMOR_PASSWORD=123456 python3 latency_histogram.py tcp://127.0.0.1:9000 1001 10 SH600000,SZ000001
"""
import collections
import os
import sys
import time

import velmor


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: latency_histogram.py FRONT ACCOUNT [SECONDS [ID,ID,...]]")
    front, account = sys.argv[1], sys.argv[2]
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 10.0
    ids = (sys.argv[4] if len(sys.argv) > 4 else "SH600000,SZ000001").split(",")
    last = {}
    buckets = collections.Counter()
    with velmor.MdApi(log_dir=None) as api:
        api.connect(front, timeout=10)
        api.login(account, os.environ.get("VELMOR_PASSWORD", ""), kind="stock")
        api.subscribe(ids)
        for q in api.quotes(timeout=seconds):
            now = time.monotonic_ns() // 1000
            key = q.instrument_id
            if key in last:
                buckets[max(0, (now - last[key]).bit_length() - 1)] += 1
            last[key] = now
    total = sum(buckets.values())
    print(f"time between updates of an instrument ({total} samples):")
    for b in sorted(buckets):
        print(f"  < {2 << b:10d} us {buckets[b]:8d} {'#' * (50 * buckets[b] // max(total, 1))}")
    return 0 if total else 1


if __name__ == "__main__":
    sys.exit(main())
