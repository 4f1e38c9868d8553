"""First pages of notmuch's search on an indexed maildir: the same-run peer
of the store benchmark's ranked search.

    notmuch_pages.py MAILDIR RUNS PAGE < queries
    notmuch_pages.py --serve MAILDIR PAGE

Each input line is "name<TAB>query"; each output line is
"name<TAB>matches<TAB>p50 ms<TAB>p95 ms": the first PAGE messages, newest
first (notmuch ranks by date, not by relevance), with their Message-IDs
read, timed in process through notmuch2. With --serve the database stays
open and each input line is "runs<TAB>query", answered at once with
"matches<TAB>p50 ms<TAB>p95 ms<TAB>min ms", so that the caller can
alternate its own rounds with these.
"""
import itertools
import sys
import time

import notmuch2


def percentile(samples, q):
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def open_database(maildir):
    return notmuch2.Database(path=maildir, mode=notmuch2.Database.MODE.READ_ONLY,
                             config=notmuch2.Database.CONFIG.EMPTY)


def first_pages(db, name, query, runs, page):
    matches = db.count_messages(query)
    walls = []
    for _ in range(runs):
        start = time.perf_counter()
        found = db.messages(query, sort=notmuch2.Database.SORT.NEWEST_FIRST)
        ids = [m.messageid for m in itertools.islice(found, page)]
        walls.append((time.perf_counter() - start) * 1000.0)
        if len(ids) != min(page, matches):
            sys.exit(f"{name}: {len(ids)} of {matches} on the page")
    return matches, walls


def serve(maildir, page):
    db = open_database(maildir)
    for line in sys.stdin:
        runs, query = line.rstrip("\n").split("\t", 1)
        matches, walls = first_pages(db, query, query, int(runs), page)
        print(f"{matches}\t{percentile(walls, 0.5):.4f}\t{percentile(walls, 0.95):.4f}"
              f"\t{min(walls):.4f}", flush=True)


def main():
    if sys.argv[1] == "--serve":
        serve(sys.argv[2], int(sys.argv[3]))
        return
    maildir, runs, page = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    db = open_database(maildir)
    for line in sys.stdin:
        name, query = line.rstrip("\n").split("\t", 1)
        matches, walls = first_pages(db, name, query, runs, page)
        print(f"{name}\t{matches}\t{percentile(walls, 0.5):.3f}\t{percentile(walls, 0.95):.3f}",
              flush=True)


if __name__ == "__main__":
    main()
