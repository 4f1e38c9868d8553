#!/usr/bin/env python3
"""Times `ai_test_connection` through the dispatcher (kiv-invoke of the
release tree) against a loopback provider per format: the probe's own
latencyMs and the whole command as kiv-invoke answers it.

  connection_test_bench.py <build/release> [iterations]
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

REPLIES = {
    "openai_chat": {"choices": [{"index": 0, "message": {"role": "assistant", "content": "pong"},
                                 "finish_reason": "stop"}]},
    "openai_responses": {"id": "r1", "object": "response", "status": "completed",
                         "output": [{"type": "message", "id": "m1", "role": "assistant",
                                     "content": [{"type": "output_text", "text": "pong"}]}]},
    "anthropic_messages": {"id": "m1", "type": "message", "role": "assistant",
                           "stop_reason": "end_turn", "content": [{"type": "text", "text": "pong"}],
                           "usage": {"input_tokens": 1, "output_tokens": 1}},
}


def provider(format_name):
    body = json.dumps(REPLIES[format_name]).encode()

    class Handler(BaseHTTPRequestHandler):
        def do_POST(self):
            self.rfile.read(int(self.headers.get("content-length", "0")))
            self.send_response(200)
            self.send_header("content-type", "application/json")
            self.send_header("content-length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def main():
    build = sys.argv[1]
    iterations = int(sys.argv[2]) if len(sys.argv) > 2 else 30
    invoke = os.path.join(build, "tests/support/kiv-invoke/kiv-invoke")
    with tempfile.TemporaryDirectory(prefix="kiv-conn-bench") as home:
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

        print(f"load before: {os.getloadavg()[0]:.1f}")
        for name in REPLIES:
            server = provider(name)
            base = f"http://127.0.0.1:{server.server_address[1]}/v1"
            assert call("ai_secret_set", {"slot": "assistant", "providerId": "bench",
                                          "secret": "sk-bench-key"})["ok"]
            cfg = {"providerId": "bench", "modelId": "m", "baseUrl": base, "format": name}
            latency, whole = [], []
            for _ in range(iterations):
                started = time.monotonic()
                answer = call("ai_test_connection", {"slot": "assistant", "cfg": cfg})
                whole.append((time.monotonic() - started) * 1000)
                assert answer["ok"] and answer["data"]["ok"], answer
                latency.append(answer["data"]["latencyMs"])
            server.shutdown()
            print(f"{name:20} latencyMs median {statistics.median(latency):7.1f} p95 "
                  f"{percentile(latency, 95):7.1f} | command median {statistics.median(whole):7.1f} "
                  f"p95 {percentile(whole, 95):7.1f} ms ({iterations} runs)")
        child.stdin.close()
        child.wait(timeout=60)
        print(f"load after: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
