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
example one built from the previous commit), both run in turn in this one
invocation and the figures are given as ratios.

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


def run_tree(build):
    """The command figures of one tree: median ms per message of the model
    calls and of the rules-only calls, median chunk gap, first request and
    tail."""
    invoke = os.path.join(build, "tests/support/kiv-invoke/kiv-invoke")
    events = []
    server = provider(events)
    base = f"http://127.0.0.1:{server.server_address[1]}/v1"
    print(f"== {build}")
    with tempfile.TemporaryDirectory(prefix="kiv-classify-bench") as home:
        env = {"XDG_DATA_HOME": home, "PATH": os.environ.get("PATH", "")}
        child = subprocess.Popen([invoke], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, env=env, text=True, bufsize=1)
        next_id = [0]

        def call(command, args):
            next_id[0] += 1
            child.stdin.write(json.dumps({"id": next_id[0], "command": command, "args": args}) + "\n")
            child.stdin.flush()
            while True:
                line = json.loads(child.stdout.readline())
                if line.get("id") == next_id[0]:
                    return line["resolve"]

        assert call("ping", {})["ok"]
        db = os.path.join(home, "com.zembrik.mail", "kiv-mail.db")
        seed(db)
        assert call("ai_secret_set", {"slot": "summarizer", "providerId": "bench",
                                      "secret": "sk-bench-key"})["ok"]
        empty = {"providerId": "", "modelId": "", "baseUrl": "", "format": ""}
        cfg = {"assistant": empty, "embedding": empty,
               "summarizer": {"providerId": "bench", "modelId": "m", "baseUrl": base,
                              "format": "openai_chat"}}
        assert call("ai_config_set", {"cfg": cfg})["ok"]

        print(f"load before: {open('/proc/loadavg').read().strip()}")
        per_message, gaps, firsts, tails, rules_only = [], [], [], [], []
        total_labelled = 0
        for n in range(CALLS):
            add_rule_mail(db, n)
            started = time.monotonic()
            ruled = call("ai_classify_now", {"folderId": "a:Rules"})
            rules_ms = (time.monotonic() - started) * 1000
            assert ruled == {"ok": True, "data": RULES_PER_CALL}, ruled
            rules_only.append(rules_ms / RULES_PER_CALL)

            events.clear()
            started = time.monotonic()
            answer = call("ai_classify_now", {"folderId": "a:INBOX"})
            ended = time.monotonic()
            assert answer["ok"] and answer["data"] == PER_CALL, answer
            total_labelled += answer["data"]
            chunks = sorted(events)
            whole = (ended - started) * 1000
            per_message.append(whole / PER_CALL)
            firsts.append((chunks[0][0] - started) * 1000)
            tails.append((ended - chunks[-1][1]) * 1000)
            call_gaps = [(chunks[i + 1][0] - chunks[i][1]) * 1000 for i in range(len(chunks) - 1)]
            gaps.extend(call_gaps)
            print(f"call {n + 1:2}: {whole:7.1f} ms, {len(chunks)} chunks, "
                  f"{whole / PER_CALL:5.2f} ms/message, first request {firsts[-1]:6.1f} ms, "
                  f"chunk gap median {statistics.median(call_gaps):6.1f} ms, "
                  f"tail {tails[-1]:6.1f} ms | rules-only {rules_ms:6.1f} ms "
                  f"({rules_only[-1]:.2f} ms/message, journal ~{n * (PER_CALL + RULES_PER_CALL)} "
                  f"facts before)")
        figures = {"per message": statistics.median(per_message),
                   "rules-only per message": statistics.median(rules_only),
                   "chunk gap": statistics.median(gaps),
                   "first request": statistics.median(firsts),
                   "tail": statistics.median(tails)}
        print(f"per message: median {figures['per message']:.2f} ms (target <= 3 ms); "
              f"rules-only baseline {figures['rules-only per message']:.2f} ms/message; "
              f"ratio {figures['per message'] / figures['rules-only per message']:.1f}x")
        print(f"per chunk (host gap): median {figures['chunk gap']:.1f} ms, "
              f"max {max(gaps):.1f} ms over {len(gaps)} gaps")
        print(f"first request: first call {firsts[0]:.1f} ms, last call {firsts[-1]:.1f} ms; "
              f"tail (facts, shutdown, write-back): median {figures['tail']:.1f} ms")
        print(f"labelled {total_labelled} of {CALLS * PER_CALL}")
        print(f"load after: {open('/proc/loadavg').read().strip()}")
        child.stdin.close()
        child.wait(timeout=60)
    server.shutdown()
    return figures


def main():
    trees = sys.argv[1:3]
    results = [run_tree(tree) for tree in trees]
    if len(results) == 2:
        measured, baseline = results
        print(f"== {trees[0]} against {trees[1]} (same run; below 1 is faster)")
        for key in measured:
            print(f"  {key}: {measured[key]:.2f} ms vs {baseline[key]:.2f} ms, "
                  f"ratio {measured[key] / baseline[key]:.2f}")
        rules = baseline["rules-only per message"]
        print(f"  per message over the baseline tree's rules-only call: "
              f"{measured['per message'] / rules:.2f} (was {baseline['per message'] / rules:.2f})")
    steps = os.path.join(trees[0], "bench/mail-ai-classify/mail-ai-classify-bench")
    if os.path.exists(steps):
        print(f"== {steps}")
        sys.stdout.flush()
        subprocess.run([steps, "20"], check=True)


if __name__ == "__main__":
    main()
