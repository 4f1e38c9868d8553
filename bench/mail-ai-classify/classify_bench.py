#!/usr/bin/env python3
"""Times `ai_classify_now` through the dispatcher (kiv-invoke of the release
tree) against a loopback provider that answers at once: 1,000 unlabelled
messages of one folder, every tenth from a built-in rule's sender, and ten
calls of 100 messages each. Per call: the whole command per message, the
time to the first model request (candidate read, rules, claim, the first
core's start), the gap between a chunk's answer and the next request (the
core host's cost per chunk: facts, shutdown, spawn, handshake, session,
call), and the tail after the last answer (facts, shutdown, write-back and
watermark). Beside each call, a rules-only call of 20 messages in another
folder: read, claim and write-back alone as the journal grows (the
baseline).

The per-chunk gap is split by mail-ai-classify-bench (same directory,
built in the tree): verify, spawn, handshake, session, call, facts and
shutdown of one chunk, the claim and watermark per run as the journal
grows, and the write-back's hold of the store lock; it runs after the
command figures when the tree has it. With a second tree (the baseline, for
example one built from the previous commit), both run in this one
invocation, their calls alternating, and the figures are given as ratios;
the step bench then alternates its chunks with the baseline's core.

  classify_bench.py <build/release> [<baseline tree>]
"""
import json
import os
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CALLS = 10
PER_CALL = 100
RULES_PER_CALL = 20


def prompt_ids(body):
    """The message ids of a classification request, in line order."""
    request = json.loads(body)
    for message in request.get("messages", []):
        content = message.get("content")
        if message.get("role") != "user" or not isinstance(content, str):
            continue
        try:
            content = json.loads(content).get("content", content)
        except (ValueError, AttributeError):
            pass
        ids = []
        for line in content.split("\n"):
            if line.startswith("- id="):
                ids.append(line[5:].split(" | ", 1)[0])
        return ids
    return []


def provider(events):
    class Handler(BaseHTTPRequestHandler):
        def do_POST(self):
            arrived = time.monotonic()
            body = self.rfile.read(int(self.headers.get("content-length", "0")))
            items = [{"id": i, "class": "newsletter"} for i in prompt_ids(body)]
            reply = {"id": "c1", "object": "chat.completion",
                     "choices": [{"index": 0, "finish_reason": "stop",
                                  "message": {"role": "assistant",
                                              "content": json.dumps({"items": items})}}],
                     "usage": {"prompt_tokens": 9, "completion_tokens": 1, "total_tokens": 10}}
            data = json.dumps(reply).encode()
            self.send_response(200)
            self.send_header("content-type", "application/json")
            self.send_header("content-length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            events.append((arrived, time.monotonic()))

        def log_message(self, *args):
            pass

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def seed(db):
    conn = sqlite3.connect(db, timeout=30)
    conn.execute("INSERT INTO accounts (id, display_name, email, imap_host, imap_port, imap_tls, "
                 "smtp_host, smtp_port, smtp_tls, auth_method) VALUES "
                 "('a','a','a@example.test','imap.example.test',993,'ssl','smtp.example.test',"
                 "465,'ssl','password')")
    for folder in ("a:INBOX", "a:Rules"):
        conn.execute("INSERT INTO folders (id, account_id, name, path) VALUES (?,'a',?,?)",
                     (folder, folder[2:], folder[2:]))
    rows = []
    for i in range(CALLS * PER_CALL):
        sender = "noreply@github.com" if i % 10 == 0 else f"person{i}@corp.test"
        rows.append((f"m{i:04d}", "a:INBOX", i, f"Subject {i}", sender,
                     ("Preview text of message %d " % i) * 5, f"2026-11-01 {i // 60 % 24:02d}:"
                     f"{i % 60:02d}:{i // 1440:02d}"))
    conn.executemany("INSERT INTO messages (id, account_id, folder_id, uid, subject, from_addr, "
                     "preview, date) VALUES (?,'a',?,?,?,?,?,?)",
                     [(r[0], r[1], r[2], r[3], r[4], r[5], r[6]) for r in rows])
    conn.commit()
    conn.close()


def add_rule_mail(db, n):
    """RULES_PER_CALL new messages of a:Rules, all decided by a built-in rule."""
    conn = sqlite3.connect(db, timeout=30)
    conn.executemany("INSERT INTO messages (id, account_id, folder_id, uid, subject, from_addr, "
                     "preview, date) VALUES (?,'a','a:Rules',?,?,'ci@github.com','build',?)",
                     [(f"r{n}-{i}", 10_000 + n * RULES_PER_CALL + i, f"CI {i}",
                       f"2026-11-02 {n:02d}:00:{i:02d}") for i in range(RULES_PER_CALL)])
    conn.commit()
    conn.close()


class Tree:
    """One tree's kiv-invoke with its own data directory, provider and
    seeded folders."""

    def __init__(self, build):
        self.build = build
        self.events = []
        self.server = provider(self.events)
        base = f"http://127.0.0.1:{self.server.server_address[1]}/v1"
        self.home = tempfile.TemporaryDirectory(prefix="kiv-classify-bench")
        invoke = os.path.join(build, "tests/support/kiv-invoke/kiv-invoke")
        env = {"XDG_DATA_HOME": self.home.name, "PATH": os.environ.get("PATH", "")}
        self.child = subprocess.Popen([invoke], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=subprocess.DEVNULL, env=env, text=True, bufsize=1)
        self.next_id = 0
        assert self.call("ping", {})["ok"]
        self.db = os.path.join(self.home.name, "com.zembrik.mail", "kiv-mail.db")
        seed(self.db)
        assert self.call("ai_secret_set", {"slot": "summarizer", "providerId": "bench",
                                           "secret": "sk-bench-key"})["ok"]
        empty = {"providerId": "", "modelId": "", "baseUrl": "", "format": ""}
        cfg = {"assistant": empty, "embedding": empty,
               "summarizer": {"providerId": "bench", "modelId": "m", "baseUrl": base,
                              "format": "openai_chat"}}
        assert self.call("ai_config_set", {"cfg": cfg})["ok"]
        self.per_message, self.gaps, self.firsts, self.tails, self.rules_only = [], [], [], [], []
        self.total_labelled = 0

    def call(self, command, args):
        self.next_id += 1
        self.child.stdin.write(json.dumps({"id": self.next_id, "command": command,
                                           "args": args}) + "\n")
        self.child.stdin.flush()
        while True:
            line = json.loads(self.child.stdout.readline())
            if line.get("id") == self.next_id:
                return line["resolve"]

    def run_call(self, n):
        """Call n: the rules-only call, then the model call of 100 messages."""
        add_rule_mail(self.db, n)
        started = time.monotonic()
        ruled = self.call("ai_classify_now", {"folderId": "a:Rules"})
        rules_ms = (time.monotonic() - started) * 1000
        assert ruled == {"ok": True, "data": RULES_PER_CALL}, ruled
        self.rules_only.append(rules_ms / RULES_PER_CALL)

        self.events.clear()
        started = time.monotonic()
        answer = self.call("ai_classify_now", {"folderId": "a:INBOX"})
        ended = time.monotonic()
        assert answer["ok"] and answer["data"] == PER_CALL, answer
        self.total_labelled += answer["data"]
        chunks = sorted(self.events)
        whole = (ended - started) * 1000
        self.per_message.append(whole / PER_CALL)
        self.firsts.append((chunks[0][0] - started) * 1000)
        self.tails.append((ended - chunks[-1][1]) * 1000)
        call_gaps = [(chunks[i + 1][0] - chunks[i][1]) * 1000 for i in range(len(chunks) - 1)]
        self.gaps.extend(call_gaps)
        print(f"{self.build} call {n + 1:2}: {whole:7.1f} ms, {len(chunks)} chunks, "
              f"{whole / PER_CALL:5.2f} ms/message, first request {self.firsts[-1]:6.1f} ms, "
              f"chunk gap median {statistics.median(call_gaps):6.1f} ms, "
              f"tail {self.tails[-1]:6.1f} ms | rules-only {rules_ms:6.1f} ms "
              f"({self.rules_only[-1]:.2f} ms/message, journal ~"
              f"{n * (PER_CALL + RULES_PER_CALL)} facts before)")

    def figures(self):
        figures = {"per message": statistics.median(self.per_message),
                   "rules-only per message": statistics.median(self.rules_only),
                   "chunk gap": statistics.median(self.gaps),
                   "first request": statistics.median(self.firsts),
                   "tail": statistics.median(self.tails)}
        print(f"== {self.build}")
        print(f"per message: median {figures['per message']:.2f} ms (target <= 3 ms); "
              f"rules-only baseline {figures['rules-only per message']:.2f} ms/message; "
              f"ratio {figures['per message'] / figures['rules-only per message']:.1f}x")
        print(f"per chunk (host gap): median {figures['chunk gap']:.1f} ms, "
              f"max {max(self.gaps):.1f} ms over {len(self.gaps)} gaps")
        print(f"first request: first call {self.firsts[0]:.1f} ms, last call "
              f"{self.firsts[-1]:.1f} ms; tail (facts, shutdown, write-back): median "
              f"{figures['tail']:.1f} ms")
        print(f"labelled {self.total_labelled} of {CALLS * PER_CALL}")
        return figures

    def close(self):
        self.child.stdin.close()
        self.child.wait(timeout=60)
        self.server.shutdown()
        self.home.cleanup()


def main():
    trees = [Tree(build) for build in sys.argv[1:3]]
    print(f"load before: {open('/proc/loadavg').read().strip()}")
    # The trees' calls alternate, so that both see the same load.
    for n in range(CALLS):
        for tree in trees:
            tree.run_call(n)
    print(f"load after: {open('/proc/loadavg').read().strip()}")
    results = [tree.figures() for tree in trees]
    for tree in trees:
        tree.close()
    if len(results) == 2:
        measured, baseline = results
        print(f"== {trees[0].build} against {trees[1].build} (same run; below 1 is faster)")
        for key in measured:
            print(f"  {key}: {measured[key]:.2f} ms vs {baseline[key]:.2f} ms, "
                  f"ratio {measured[key] / baseline[key]:.2f}")
        rules = baseline["rules-only per message"]
        print(f"  per message over the baseline tree's rules-only call: "
              f"{measured['per message'] / rules:.2f} (was {baseline['per message'] / rules:.2f})")
    steps = os.path.join(trees[0].build, "bench/mail-ai-classify/mail-ai-classify-bench")
    if os.path.exists(steps):
        print(f"== {steps}")
        sys.stdout.flush()
        command = [steps, "20"]
        if len(trees) == 2:
            core = os.path.join(trees[1].build, "tests/support/kiv-invoke/core/kiv-core-mail")
            if os.path.exists(core):
                command.append(core)
        subprocess.run(command, check=True)


if __name__ == "__main__":
    main()
