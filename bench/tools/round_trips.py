#!/usr/bin/env python3
"""Round trips of MCP messages to a running desk, two ways side by side:
  http   - POST /mcp over one keep-alive connection;
  bridge - line-delimited JSON-RPC through a `montra --mcp` child (which finds the desk in the registry
           of the environment it inherits).

  round_trips.py <montra binary> <desk port> <rounds>

The transports take turns message by message, so drift of a shared machine hits both alike. Only the
exchange of bytes is timed; answers are checked afterwards. Prints one tab-separated line per series:
  rt <transport> <method> <median ms> <p95 ms>
"""
import http.client
import json
import subprocess
import sys
import time


def quantile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def main():
    montra, port, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    messages = {
        "ping": {"jsonrpc": "2.0", "id": 1, "method": "ping"},
        "project_overview": {"jsonrpc": "2.0", "id": 2, "method": "tools/call",
                             "params": {"name": "project_overview", "arguments": {}}},
    }
    headers = {"Content-Type": "application/json", "Accept": "application/json, text/event-stream"}

    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)

    def over_http(body):
        conn.request("POST", "/mcp", body, headers)
        answer = conn.getresponse()
        data = answer.read()
        if answer.status != 200:
            raise SystemExit(f"POST /mcp answered {answer.status}: {data[:300]!r}")
        return data

    bridge = subprocess.Popen([montra, "--mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def over_bridge(line):
        bridge.stdin.write(line)
        bridge.stdin.flush()
        data = bridge.stdout.readline()
        if not data:
            raise SystemExit("the bridge closed its output")
        return data

    def check(data, what):
        answer = json.loads(data)
        result = answer.get("result")
        if result is None or result.get("isError"):
            raise SystemExit(f"{what} failed: {data[:300]!r}")

    handshake = {"jsonrpc": "2.0", "id": 0, "method": "initialize",
                 "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                            "clientInfo": {"name": "bench", "version": "1"}}}
    initialized = {"jsonrpc": "2.0", "method": "notifications/initialized"}
    check(over_bridge(json.dumps(handshake).encode() + b"\n"), "initialize (bridge)")
    bridge.stdin.write(json.dumps(initialized).encode() + b"\n")
    check(over_http(json.dumps(handshake).encode()), "initialize (http)")

    series = []
    for method, message in messages.items():
        body = json.dumps(message).encode()
        series.append(("http", method, over_http, body))
        series.append(("bridge", method, over_bridge, body + b"\n"))
    times = {(transport, method): [] for transport, method, _, _ in series}
    warm_up = max(5, rounds // 20)
    for i in range(warm_up + rounds):
        for transport, method, send, payload in series:
            t0 = time.perf_counter_ns()
            data = send(payload)
            elapsed = (time.perf_counter_ns() - t0) / 1e6
            if i == 0:
                check(data, f"{method} ({transport})")
            if i >= warm_up:
                times[(transport, method)].append(elapsed)

    bridge.stdin.close()
    bridge.wait(timeout=10)
    conn.close()
    for (transport, method), ms in times.items():
        print(f"rt\t{transport}\t{method}\t{quantile(ms, 0.5):.3f}\t{quantile(ms, 0.95):.3f}")


if __name__ == "__main__":
    main()
