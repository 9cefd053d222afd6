"""Records every quote into a CSV file.

    VELMOR_PASSWORD=123456 python3 record_quotes.py tcp://127.0.0.1:9000 1001 10 SH600000 out.csv

For a complete recorder (every field, JSON Lines, reconnect markers) use velmor-record.
"""
import csv
import os
import sys

import velmor


def main():
    if len(sys.argv) < 6:
        sys.exit("usage: record_quotes.py FRONT ACCOUNT SECONDS IDS OUT.csv")
    front, account, seconds, ids, path = sys.argv[1:6]
    count = 0
    with velmor.MdApi(log_dir=None) as api, open(path, "w", newline="") as f:
        api.connect(front, timeout=10)
        api.login(account, os.environ.get("VELMOR_PASSWORD", ""), kind="stock")
        api.subscribe(ids.split(","))
        writer = None
        for q in api.quotes(timeout=float(seconds)):
            row = q.to_dict()
            if writer is None:
                writer = csv.DictWriter(f, fieldnames=list(row), quoting=csv.QUOTE_NONNUMERIC)
                writer.writeheader()
            writer.writerow(row)
            count += 1
    print(count, "quotes written to", path)
    return 0 if count else 1


if __name__ == "__main__":
    sys.exit(main())
