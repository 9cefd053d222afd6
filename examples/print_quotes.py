"""Connects, logs in, subscribes and prints every quote as one line.

    VELMOR_PASSWORD=123456 python3 print_quotes.py tcp://127.0.0.1:9000 1001 10 SH600000,SZ000001
"""
import os
import sys

import velmor


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: print_quotes.py FRONT ACCOUNT [SECONDS [ID,ID,...]] (password in VELMOR_PASSWORD)")
    front, account = sys.argv[1], sys.argv[2]
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 10.0
    ids = (sys.argv[4] if len(sys.argv) > 4 else "SH600000,SZ000001").split(",")
    count = 0
    with velmor.MdApi(log_dir=None) as api:
        api.connect(front, timeout=10)
        api.login(account, os.environ.get("VELMOR_PASSWORD", ""), kind="stock")
        api.subscribe(ids)
        for q in api.quotes(timeout=seconds):
            print(q)
            count += 1
    print(count, "quotes")
    return 0 if count else 1


if __name__ == "__main__":
    sys.exit(main())
