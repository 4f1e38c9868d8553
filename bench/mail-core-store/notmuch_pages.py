"""First pages of notmuch's search on an indexed maildir: the same-run peer
of the store benchmark's ranked search.

    notmuch_pages.py MAILDIR RUNS PAGE < queries

Each input line is "name<TAB>query"; each output line is
"name<TAB>matches<TAB>p50 ms<TAB>p95 ms": the first PAGE messages, newest
first (notmuch ranks by date, not by relevance), with their Message-IDs
read, timed in process through notmuch2.
"""
import itertools
import sys
import time

import notmuch2


def percentile(samples, q):
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def main():
    maildir, runs, page = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    db = notmuch2.Database(path=maildir, mode=notmuch2.Database.MODE.READ_ONLY,
                           config=notmuch2.Database.CONFIG.EMPTY)
    for line in sys.stdin:
        name, query = line.rstrip("\n").split("\t", 1)
        matches = db.count_messages(query)
        walls = []
        for _ in range(runs):
            start = time.perf_counter()
            found = db.messages(query, sort=notmuch2.Database.SORT.NEWEST_FIRST)
            ids = [m.messageid for m in itertools.islice(found, page)]
            walls.append((time.perf_counter() - start) * 1000.0)
            if len(ids) != min(page, matches):
                sys.exit(f"{name}: {len(ids)} of {matches} on the page")
        print(f"{name}\t{matches}\t{percentile(walls, 0.5):.3f}\t{percentile(walls, 0.95):.3f}",
              flush=True)


if __name__ == "__main__":
    main()
