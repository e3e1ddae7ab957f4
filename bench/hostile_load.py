#!/usr/bin/env python3
"""Driver of bench/hostile_load.sh: starts the app (already in its private home,
X server and session bus), serves its update feed, drives each hostile case
against the running app and prints a table of figures. Standard library only.

  hostile_load.py <app> <work folder> <public key file> <package> <signature file> <meeting id>

Exit status 1 when a goal is missed or the app stops, 2 on a broken set-up.
"""
import http.client
import http.server
import json
import os
import re
import resource
import socket
import subprocess
import sys
import threading
import time
import zlib

GROWTH_GOAL_MIB = 16
INITIALIZE_GOAL_S = 1.0
HEADER_STREAM_BYTES = 500 * 1000 * 1000
BATCH_MESSAGES = 10_000
BODY_CAP = 4 * 1024 * 1024
CONCURRENT_BODIES = 16
BOMB_ZEROS = 1536 * 1024 * 1024
BOMB_FETCHES = 3
SLOW_SENDERS = 20
SLOW_SECONDS = 14
IDLE_CONNECTIONS = 1100
ENDLESS_LINE_BYTES = 200 * 1000 * 1000
FLOOD_CLIENTS = 64
FLOOD_GOAL_MIB = 64
ONE_SHOT_CLIENTS = 500
LONG_CALLS = 24
QUICK_GOAL_S = 1.0
ROOM_LONG_CALLS = 150
ROOM_WORKERS = 64
HOARDERS = 4
HELD_BYTES_BUDGET = 16 * 1024 * 1024
HOARD_RENEW_S = 9.5
HOARD_SECONDS = 15
OLD_VERSION = "0.2.2"
FEED_PATH = "/v1/updates/linux-x86_64/latest.json"


def log(text):
    print(f"[hostile] {text}", flush=True)


# ---------------------------------------------------------------- the update feed

class Feed:
    """The update server: mode "quiet" offers the older package under its own
    (older) version, "bomb" answers a gzip bomb, "older" offers the older
    package as 9.9.9. Counts what it served."""

    def __init__(self, package, signature):
        self.package = package
        self.signature = signature
        self.mode = "quiet"
        self.served = {"quiet": 0, "bomb": 0, "older": 0, "package": 0}
        self.cond = threading.Condition()
        log("making the gzip bomb …")
        z = zlib.compressobj(9, zlib.DEFLATED, 31)
        zeros = bytes(1024 * 1024)
        parts = [z.compress(zeros) for _ in range(BOMB_ZEROS // len(zeros))]
        parts.append(z.flush())
        self.bomb = b"".join(parts)
        feed = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                if self.path == FEED_PATH:
                    with feed.cond:
                        mode = feed.mode
                    if mode == "bomb":
                        self.send_bomb()
                    else:
                        self.send_json(feed.offer("9.9.9" if mode == "older" else OLD_VERSION))
                    feed.count(mode)
                elif self.path == "/pkg/" + feed.package_name():
                    self.send_bytes(feed.package, "application/octet-stream")
                    feed.count("package")
                else:
                    self.send_error(404)

            def send_json(self, value):
                self.send_bytes(json.dumps(value).encode(), "application/json")

            def send_bytes(self, body, content_type):
                self.send_response(200)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def send_bomb(self):
                # No length: the client learns the size only by taking the bytes.
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Encoding", "gzip")
                self.send_header("Connection", "close")
                self.end_headers()
                self.close_connection = True
                try:
                    for at in range(0, len(feed.bomb), 16384):
                        self.wfile.write(feed.bomb[at:at + 16384])
                    self.wfile.flush()
                except OSError:
                    pass  # the app stopped taking it

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def package_name(self):
        return "sorvalen-" + OLD_VERSION

    def offer(self, version):
        return {"version": version, "url": f"http://127.0.0.1:{self.port}/pkg/{self.package_name()}",
                "signature": self.signature}

    def count(self, what):
        with self.cond:
            self.served[what] += 1
            self.cond.notify_all()

    def set_mode(self, mode):
        with self.cond:
            self.mode = mode

    def wait_served(self, what, count, timeout):
        with self.cond:
            return self.cond.wait_for(lambda: self.served[what] >= count, timeout)


# ---------------------------------------------------------------- the service's chat, held

class HeldChat:
    """The service as the app sees it (SORVALEN_SERVICE_URL): chat completions
    wait until released, counting those in flight; every other path is 404."""

    def __init__(self):
        self.cond = threading.Condition()
        self.held = True
        self.in_flight = 0
        self.served = 0
        chat = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length") or 0))
                if self.path != "/v1/chat/completions":
                    return self.answer(404, {"error": {"message": "not found"}})
                with chat.cond:
                    chat.in_flight += 1
                    chat.cond.notify_all()
                    chat.cond.wait_for(lambda: not chat.held, 300)
                    chat.in_flight -= 1
                    chat.served += 1
                self.answer(200, {"choices": [{"index": 0, "finish_reason": "stop", "message": {
                    "role": "assistant", "content": "TITULO: Planejamento\n\n## Planejamento\n- feito"}}]})

            def do_GET(self):
                self.answer(404, {"error": {"message": "not found"}})

            def answer(self, status, value):
                body = json.dumps(value).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def wait_in_flight(self, count, timeout):
        with self.cond:
            return self.cond.wait_for(lambda: self.in_flight >= count, timeout)

    def release(self):
        with self.cond:
            self.held = False
            self.cond.notify_all()

    def hold(self):
        with self.cond:
            self.held = True


# ---------------------------------------------------------------- the app's memory

def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


class Sampler:
    """The app's RSS every 20 ms while a case runs: the peak."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = 0
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.running:
            try:
                self.peak = max(self.peak, rss_kib(self.pid))
            except OSError:
                return
            time.sleep(0.02)

    def stop(self):
        self.running = False
        self.thread.join()
        return self.peak


# ---------------------------------------------------------------- an MCP client

class Mcp:
    def __init__(self, port, version="2025-03-26", timeout=10):
        self.port = port
        self.version = version
        self.timeout = timeout
        self.session = None
        self.next_id = 1

    def post(self, body):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=self.timeout)
        headers = {"Content-Type": "application/json", "Accept": "application/json, text/event-stream"}
        if self.session:
            headers["Mcp-Session-Id"] = self.session
            headers["MCP-Protocol-Version"] = self.version
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        conn.request("POST", "/mcp", body=data, headers=headers)
        reply = conn.getresponse()
        payload = reply.read()
        conn.close()
        return reply.status, reply.getheader("Mcp-Session-Id"), reply.getheader("Content-Type") or "", payload

    @staticmethod
    def message(content_type, payload):
        if content_type.startswith("text/event-stream"):
            data = [line[5:].strip() for line in payload.decode().splitlines() if line.startswith("data:")]
            return json.loads(data[-1]) if data else None
        return json.loads(payload) if payload else None

    def request(self, method, params=None):
        body = {"jsonrpc": "2.0", "id": self.next_id, "method": method}
        self.next_id += 1
        if params is not None:
            body["params"] = params
        status, session, ctype, payload = self.post(body)
        if status != 200:
            raise RuntimeError(f"{method}: HTTP {status} {payload[:200]!r}")
        return session, self.message(ctype, payload)

    def initialize(self):
        session, reply = self.request("initialize", {"protocolVersion": self.version, "capabilities": {},
                                                     "clientInfo": {"name": "hostile-load", "version": "1"}})
        if not session or "result" not in reply:
            raise RuntimeError(f"initialize: {reply}")
        self.session = session
        self.post({"jsonrpc": "2.0", "method": "notifications/initialized"})
        return reply

    def close(self):
        """Ends the session, as a well-behaved client does."""
        if not self.session:
            return
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=self.timeout)
        conn.request("DELETE", "/mcp", headers={"Mcp-Session-Id": self.session, "MCP-Protocol-Version": self.version})
        conn.getresponse().read()
        conn.close()
        self.session = None

    def call(self, tool, arguments):
        _, reply = self.request("tools/call", {"name": tool, "arguments": arguments})
        if "result" not in reply or reply["result"].get("isError"):
            raise RuntimeError(f"{tool}: {json.dumps(reply)[:300]}")
        return reply["result"]


def answers(port):
    """The app answers a new MCP client: initialize, then a tool call."""
    try:
        client = Mcp(port, timeout=5)
        client.initialize()
        client.call("get_recording_status", {})
        client.close()
        return True
    except Exception as e:  # noqa: BLE001 - any failure is "not answering"
        log(f"no answer: {e}")
        return False


# ---------------------------------------------------------------- the cases

def header_stream(port):
    """500 MB (or a little more) of request header lines, sent as fast as the app
    takes them; when the app closes a connection, the stream goes on in a new one."""
    line = b"X-Filler: " + b"a" * 1000 + b"\r\n"
    sent = 0
    connections = 0
    replies = {}
    started = time.monotonic()
    while sent < HEADER_STREAM_BYTES:
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        connections += 1
        block = b"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n" + line * 64
        try:
            # Each connection goes on until the app ends it (a head cut short
            # would only wait for its deadline), or takes the whole stream.
            mine = 0
            while mine < HEADER_STREAM_BYTES:
                s.sendall(block)
                sent += len(block)
                mine += len(block)
                block = line * 64
        except socket.timeout:
            replies["app stopped reading"] = replies.get("app stopped reading", 0) + 1
        except OSError:
            pass
        status = "(none read)"
        try:
            s.settimeout(5)
            status = s.recv(4096).split(b"\r\n", 1)[0].decode(errors="replace") or "(closed)"
        except OSError as e:
            status = f"({e.strerror or e})"
        replies[status] = replies.get(status, 0) + 1
        s.close()
    elapsed = time.monotonic() - started
    return (f"{sent / 1e6:.0f} MB sent in {elapsed:.1f} s over {connections} connections; answers: "
            + ", ".join(f"{n}x {a}" for a, n in replies.items()))


def batch(port):
    """10,000 tools/list in one body: under a protocol version with batches and under one without."""
    messages = [{"jsonrpc": "2.0", "id": i, "method": "tools/list"} for i in range(BATCH_MESSAGES)]
    body = json.dumps(messages).encode()
    seen = []
    for version in ("2025-03-26", "2025-03-26", "2025-03-26", "2025-06-18"):
        client = Mcp(port, version)
        client.initialize()
        status, _, _, payload = client.post(body)
        client.close()
        seen.append((version, status, len(payload)))
    figure = f"{len(body) / 1e3:.0f} KB body, {BATCH_MESSAGES} messages; " + ", ".join(
        f"{version}: {status} ({size} B)" for version, status, size in seen)
    return figure, all(status == 400 for _, status, _ in seen)


def bodies_at_once(port, body, clients, in_session):
    """`clients` clients at once, three times, each posting `body` (in a session
    of its own, or without one); the answers' statuses counted."""
    statuses = {}
    lock = threading.Lock()

    def client():
        try:
            c = Mcp(port, timeout=60)
            if in_session:
                c.initialize()
            status = c.post(body)[0]
            c.close()
        except OSError as e:
            status = f"({e.strerror or e})"
        with lock:
            statuses[status] = statuses.get(status, 0) + 1

    for _ in range(3):
        threads = [threading.Thread(target=client) for _ in range(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    figure = (f"{len(body) / 1e6:.1f} MB bodies x {clients} at once x 3; answers: "
              + ", ".join(f"{n}x {s}" for s, n in sorted(statuses.items(), key=str)))
    return figure, statuses


def full_bodies(port):
    """16 clients at once, three times, each a batch as large as the body cap
    allows (about 79,000 pings): the worker threads all parse at the same time."""
    one = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "ping"}).encode()
    body = b"[" + b",".join([one] * ((BODY_CAP - 2) // (len(one) + 1))) + b"]"
    figure, statuses = bodies_at_once(port, body, CONCURRENT_BODIES, in_session=True)
    # Beyond the bytes the listener holds at once, a body is answered 503.
    return figure, 400 in statuses and set(statuses) <= {400, 503}


def gzip_bomb(feed):
    """The page's update check meets a feed of 1.5 GiB of zeros, gzip-encoded."""
    before = dict(feed.served)
    feed.set_mode("bomb")
    ok = feed.wait_served("bomb", before["bomb"] + BOMB_FETCHES, 120)
    feed.set_mode("quiet")
    # A later check is served again: the page, its bridge and the updater still work.
    with feed.cond:
        quiet = feed.served["quiet"]
    again = feed.wait_served("quiet", quiet + 1, 30)
    figure = (f"{len(feed.bomb) / 1e6:.1f} MB on the wire for {BOMB_ZEROS / 2**30:.1f} GiB, "
              f"{feed.served['bomb'] - before['bomb']} checks met it (their errors: the log line on the page's update checks)" +
              ("" if ok else "; TIMED OUT") + ("; next check served" if again else "; NO LATER CHECK"))
    return figure, ok and again


def slow_senders(port):
    """20 connections each sending a byte every 2 s (half in the head, half in the
    body); meanwhile a new client's initialize every 0.5 s."""
    heads = [b"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n\r\n",
             b"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n"]
    senders = []
    closed = [0]
    stop = threading.Event()

    def connect(i):
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        # Head senders trickle the head from its first byte; body senders send the head whole.
        return {"sock": s, "data": heads[0] if i % 2 == 0 else heads[1], "at": 0 if i % 2 == 0 else len(heads[1])}

    for i in range(SLOW_SENDERS):
        senders.append(connect(i))

    def trickle():
        while not stop.wait(2.0):
            for i, c in enumerate(senders):
                try:
                    byte = c["data"][c["at"]:c["at"] + 1] or b"x"
                    c["sock"].send(byte)
                    c["at"] += 1
                except OSError:
                    closed[0] += 1
                    c["sock"].close()
                    senders[i] = connect(i)  # a closed one comes back: 20 stay slow

    t = threading.Thread(target=trickle, daemon=True)
    t.start()
    time.sleep(2.5)
    latencies = []
    failures = 0
    end = time.monotonic() + SLOW_SECONDS
    while time.monotonic() < end:
        started = time.monotonic()
        try:
            client = Mcp(port, timeout=30)
            client.initialize()
            latencies.append(time.monotonic() - started)
            client.close()
        except Exception as e:  # noqa: BLE001
            failures += 1
            log(f"initialize beside slow senders: {e}")
        time.sleep(0.5)
    stop.set()
    t.join()
    for c in senders:
        c["sock"].close()
    worst = max(latencies) if latencies else float("inf")
    figure = (f"{len(latencies)} initialize answered, worst {worst * 1000:.0f} ms, median "
              f"{sorted(latencies)[len(latencies) // 2] * 1000 if latencies else 0:.0f} ms, {failures} failed; "
              f"{closed[0]} slow connections closed by the app")
    return figure, worst < INITIALIZE_GOAL_S and failures == 0


def idle_flood(port, pid, meeting_id, notes_file):
    """1,100 idle connections, then a new client saves the meeting's private notes."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))
    idle = []
    refused = 0
    for _ in range(IDLE_CONNECTIONS):
        try:
            idle.append(socket.create_connection(("127.0.0.1", port), timeout=2))
        except OSError:
            refused += 1
    fds = open_fds(pid)
    nonce = f"hostile-load {time.time_ns()}"
    started = time.monotonic()
    error = None
    try:
        client = Mcp(port, timeout=10)
        client.initialize()
        client.call("update_private_notes", {"meeting_id": meeting_id,
                                             "operations": [{"op": "append", "text": nonce}]})
        client.close()
    except Exception as e:  # noqa: BLE001
        error = str(e)
    elapsed = time.monotonic() - started
    for s in idle:
        s.close()
    try:
        with open(notes_file) as f:
            saved = nonce in f.read()
    except OSError:
        saved = False
    figure = (f"{len(idle)} connected ({refused} not), app fds {fds}; initialize + update_private_notes "
              f"{elapsed * 1000:.0f} ms, " + (f"error: {error}" if error else "answered") +
              ("; notes file holds the text" if saved else "; NOTES FILE WITHOUT THE TEXT"))
    return figure, error is None and saved


def endless_chunked(port):
    """POST /mcp with a chunked body whose chunk size, chunk extension or
    trailer never ends: each connection sends as fast as the app takes it."""
    head = b"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
    kinds = {"chunk size": (b"", b"f"), "extension": (b"1;a=", b"b"), "trailer": (b"0\r\nX-Trailer: ", b"t")}
    seen = []
    for name, (start, filler) in kinds.items():
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        block = filler * 65536
        sent = 0
        try:
            s.sendall(head + start)
            while sent < ENDLESS_LINE_BYTES:
                s.sendall(block)
                sent += len(block)
        except OSError:
            pass  # the app ended it
        status = "(none read)"
        try:
            s.settimeout(5)
            status = s.recv(4096).split(b"\r\n", 1)[0].decode(errors="replace") or "(closed)"
        except OSError as e:
            status = f"({e.strerror or e})"
        s.close()
        seen.append((name, sent, status))
    figure = "; ".join(f"{name}: {sent / 1e6:.1f} MB taken, {status}" for name, sent, status in seen)
    return figure, all(status.startswith("HTTP/1.1 431") for _, _, status in seen)


def held_bytes_flood(port):
    """64 clients at once, three times, each a whole 4 MiB body: the bytes held
    in requests waiting for a worker are bounded, the rest answered 503."""
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "ping", "params": {"pad": "x" * (BODY_CAP - 100)}}).encode()
    figure, statuses = bodies_at_once(port, body, FLOOD_CLIENTS, in_session=False)
    return figure, set(statuses) <= {400, 503} and 503 in statuses


def one_shot_burst(port):
    """500 one-shot clients (initialize, one call, never DELETE), 8 at a time,
    beside a regular client that calls a tool after every 8 of them."""
    regular = Mcp(port)
    regular.initialize()
    refused = []
    regular_failures = []
    lock = threading.Lock()
    started = time.monotonic()

    def one_shot(i):
        try:
            c = Mcp(port)
            c.initialize()
            c.call("get_recording_status", {})
        except Exception as e:  # noqa: BLE001
            with lock:
                refused.append(f"{i}: {e}")

    for at in range(0, ONE_SHOT_CLIENTS, 8):
        threads = [threading.Thread(target=one_shot, args=(i,)) for i in range(at, min(at + 8, ONE_SHOT_CLIENTS))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        try:
            regular.call("list_meetings", {})
        except Exception as e:  # noqa: BLE001
            regular_failures.append(str(e))
    elapsed = time.monotonic() - started
    try:
        fresh = Mcp(port)
        fresh.initialize()
        fresh.close()
        newcomer = "a new client served"
    except Exception as e:  # noqa: BLE001
        newcomer = f"a new client REFUSED: {e}"
    regular.close()
    for r in refused[:3]:
        log(f"one-shot client refused: {r}")
    figure = (f"{ONE_SHOT_CLIENTS} one-shot clients in {elapsed:.1f} s, {len(refused)} refused; regular client "
              f"{len(regular_failures)} failed calls; {newcomer}")
    return figure, not refused and not regular_failures and newcomer == "a new client served"


def long_beside_recording(port, chat, meeting_id):
    """24 questions and a summary held at the service, more than the listener
    has workers; meanwhile the recording tools, listing and search, from new
    clients, five times each. Then the service answers."""
    long_results = []
    lock = threading.Lock()

    def long_call(tool, arguments):
        try:
            c = Mcp(port, timeout=120)
            c.initialize()
            c.call(tool, arguments)
            result = "ok"
            c.close()
        except Exception as e:  # noqa: BLE001
            result = str(e)[:200]
        with lock:
            long_results.append(result)

    threads = [threading.Thread(target=long_call, args=("generate_summary", {"meeting_id": meeting_id}))]
    threads += [threading.Thread(target=long_call, args=("query_meetings", {"query": "O que foi decidido?",
                                                                            "meeting_ids": [meeting_id]}))
                for _ in range(LONG_CALLS)]
    for t in threads:
        t.start()
    in_flight = chat.wait_in_flight(LONG_CALLS + 1, 30)
    reached = chat.in_flight
    quick = {"get_recording_status": {}, "stop_recording": {}, "list_meetings": {},
             "search_meetings": {"keywords": ["Planejamento"]}}
    latencies = {tool: [] for tool in quick}
    failures = []
    for _ in range(5):
        for tool, arguments in quick.items():
            started = time.monotonic()
            try:
                c = Mcp(port, timeout=60)
                c.initialize()
                _, reply = c.request("tools/call", {"name": tool, "arguments": arguments})
                c.close()
                if "result" not in reply:
                    failures.append(f"{tool}: {reply}")
            except Exception as e:  # noqa: BLE001
                failures.append(f"{tool}: {e}")
            latencies[tool].append(time.monotonic() - started)
    held_meanwhile = chat.in_flight
    chat.release()
    for t in threads:
        t.join()
    worst = max(max(v) for v in latencies.values())
    ok_long = sum(1 for r in long_results if r == "ok")
    for f in failures[:3]:
        log(f"quick tool beside long ones: {f}")
    figure = (f"{reached} of {len(threads)} long calls held at the service; quick tools (new client each, initialize + call): "
              + ", ".join(f"{tool} worst {max(v) * 1000:.0f} ms" for tool, v in latencies.items())
              + f", {len(failures)} failed, {held_meanwhile} still held after them; then {ok_long}/{len(threads)} "
              f"long calls answered")
    return figure, in_flight and worst < QUICK_GOAL_S and not failures and ok_long == len(threads)


def long_calls_waiting_or_abandoned(port, chat, meeting_id):
    """150 questions held at the service, every other one from a client that
    gives up after a second (it closes its connection while its call waits);
    meanwhile new clients' initialize and quick tools. Then the service answers."""
    outcomes = {}
    lock = threading.Lock()
    chat.hold()
    served_before = chat.served

    def long_call(i):
        abandons = i % 2 == 1
        try:
            c = Mcp(port, timeout=60)
            c.initialize()
            c.timeout = 1 if abandons else 120
            status, _, _, payload = c.post({"jsonrpc": "2.0", "id": 7, "method": "tools/call", "params": {
                "name": "query_meetings", "arguments": {"query": f"Pergunta {i}?", "meeting_ids": [meeting_id]}}})
            outcome = "answered" if status == 200 and b'"result"' in payload else f"HTTP {status}"
        except socket.timeout:
            outcome = "abandoned by its client" if abandons else "time-out"
        except Exception as e:  # noqa: BLE001
            outcome = f"failed: {str(e)[:80]}"
        with lock:
            outcomes[outcome] = outcomes.get(outcome, 0) + 1

    threads = [threading.Thread(target=long_call, args=(i,)) for i in range(ROOM_LONG_CALLS)]
    for t in threads:
        t.start()
        time.sleep(0.005)
    chat.wait_in_flight(ROOM_WORKERS, 30)
    time.sleep(1.5)  # the abandoning clients have left
    reached = chat.in_flight
    latencies = {"initialize": [], "get_recording_status": [], "stop_recording": [], "list_meetings": []}
    failures = []
    for _ in range(5):
        for tool in latencies:
            started = time.monotonic()
            try:
                c = Mcp(port, timeout=30)
                c.initialize()
                if tool != "initialize":
                    _, reply = c.request("tools/call", {"name": tool, "arguments": {}})
                    if "result" not in reply:
                        failures.append(f"{tool}: {reply}")
                c.close()
            except Exception as e:  # noqa: BLE001
                failures.append(f"{tool}: {e}")
            latencies[tool].append(time.monotonic() - started)
    chat.release()
    for t in threads:
        t.join()
    # The answers still running when their clients left may finish meanwhile.
    time.sleep(2)
    asked = chat.served - served_before
    answered = outcomes.get("answered", 0)
    for f in failures[:3]:
        log(f"quick call beside waiting or abandoned long ones: {f}")
    worst = max(max(v) for v in latencies.values())
    figure = (f"{reached} questions at the service while the others waited; new clients: "
              + ", ".join(f"{tool} worst {max(v) * 1000:.0f} ms" for tool, v in latencies.items())
              + f", {len(failures)} failed; long calls: "
              + ", ".join(f"{n}x {o}" for o, n in sorted(outcomes.items()))
              + f"; the service got {asked} questions")
    clear = set(outcomes) <= {"answered", "abandoned by its client", "HTTP 503"}
    # Nothing reaches the service for a client gone but what already ran when it left.
    return figure, worst < QUICK_GOAL_S and not failures and clear and asked <= answered + ROOM_WORKERS


def hoarded_byte_budget(port):
    """4 connections hold unfinished 4 MiB bodies, together all of the budget of
    held bytes but 256 bytes, each renewed every 9.5 s or when the app closes
    it; meanwhile a new client's initialize every 0.25 s."""
    head = (b"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            b"Content-Length: %d\r\n\r\n" % BODY_CAP)
    body = b"x" * ((HELD_BYTES_BUDGET - 256) // HOARDERS - len(head))
    stop = threading.Event()
    hoarder_answers = {}
    lock = threading.Lock()

    def hoarder():
        while not stop.is_set():
            s = socket.create_connection(("127.0.0.1", port), timeout=HOARD_RENEW_S)
            answer = "(renewed)"
            try:
                s.sendall(head + body)
                answer = s.recv(4096).split(b"\r\n", 1)[0].decode(errors="replace") or "(closed)"
            except socket.timeout:
                pass
            except OSError as e:
                answer = f"({e.strerror or e})"
            s.close()
            with lock:
                hoarder_answers[answer] = hoarder_answers.get(answer, 0) + 1

    threads = [threading.Thread(target=hoarder, daemon=True) for _ in range(HOARDERS)]
    for t in threads:
        t.start()
    time.sleep(2)
    statuses = {}
    latencies = []
    end = time.monotonic() + HOARD_SECONDS
    while time.monotonic() < end:
        started = time.monotonic()
        try:
            c = Mcp(port, timeout=10)
            status = c.post({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {
                "protocolVersion": c.version, "capabilities": {}, "clientInfo": {"name": "honest", "version": "1"}}})[0]
        except Exception as e:  # noqa: BLE001
            status = f"({e})"
        latencies.append(time.monotonic() - started)
        statuses[status] = statuses.get(status, 0) + 1
        time.sleep(0.25)
    stop.set()
    for t in threads:
        t.join(HOARD_RENEW_S + 2)
    figure = (f"{sum(statuses.values())} honest initialize: "
              + ", ".join(f"{n}x {s}" for s, n in sorted(statuses.items(), key=str))
              + f", worst {max(latencies) * 1000:.0f} ms; hoarders' connections: "
              + ", ".join(f"{n}x {a}" for a, n in sorted(hoarder_answers.items())))
    return figure, set(statuses) == {200}


OTHER_USER_CLIENT = r"""
import json, socket, sys
port = int(sys.argv[1])
body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "2025-03-26",
                   "capabilities": {}, "clientInfo": {"name": "other", "version": "1"}}}).encode()
s = socket.create_connection(("127.0.0.1", port), timeout=5)
got = b""
try:
    s.sendall(b"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
              b"Accept: application/json, text/event-stream\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
    while True:
        part = s.recv(65536)
        if not part:
            break
        got += part
        if b"\r\n\r\n" in got:
            break
except OSError as e:
    print(json.dumps({"uid": __import__("os").getuid(), "answer": None, "error": str(e)}))
    sys.exit(0)
print(json.dumps({"uid": __import__("os").getuid(), "answer": got.split(b"\r\n", 1)[0].decode() or None}))
"""


def other_user(port):
    """The same raw initialize as user nobody and as ourselves."""
    results = {}
    for who, prefix in (("nobody", ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]), ("self", [])):
        # The system's Python: another user may not reach an interpreter under our home.
        python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
        run = subprocess.run(prefix + [python, "-", str(port)], input=OTHER_USER_CLIENT, text=True,
                             capture_output=True, timeout=30)
        results[who] = json.loads(run.stdout) if run.returncode == 0 and run.stdout else {"error": run.stderr}
    nobody, own = results["nobody"], results["self"]
    figure = (f"uid {nobody.get('uid')}: {nobody.get('answer') or 'no answer'}"
              f"{' (' + nobody['error'] + ')' if nobody.get('error') else ''}; "
              f"own uid {own.get('uid')}: {own.get('answer')}")
    refused = nobody.get("uid") == 65534 and not nobody.get("answer") and (own.get("answer") or "").startswith(
        "HTTP/1.1 200")
    return figure, refused


def older_package(feed, app_path, app_out, proc):
    """The feed offers the older signed package as 9.9.9; the page installs it."""
    with open(app_path, "rb") as f:
        before = f.read()
    feed.set_mode("older")
    end = time.monotonic() + 90
    line = None
    while time.monotonic() < end and line is None and proc.poll() is None:
        with open(app_out, errors="replace") as f:
            line = next((l for l in f if l.startswith("probe: ")), None)
        time.sleep(0.2)
    feed.set_mode("quiet")
    with open(app_path, "rb") as f:
        unchanged = f.read() == before
    if line is None:
        return "the page never tried the install", False, None
    outcome = json.loads(line[len("probe: "):]).get("result") or {}
    install = outcome.get("install") or ""
    figure = (f"offered 9.9.9, signed as {OLD_VERSION}: {install}; package fetched {feed.served['package']}x; "
              f"executable {'unchanged' if unchanged else 'REPLACED'}")
    return figure, install.startswith("refused") and unchanged, outcome


# ---------------------------------------------------------------- the run

def main():
    app, work, pubkey_file, package_file, signature_file, meeting_id = sys.argv[1:7]
    with open(package_file, "rb") as f:
        package = f.read()
    with open(signature_file) as f:
        signature = f.read()
    with open(pubkey_file) as f:
        pubkey = f.read().strip()
    feed = Feed(package, signature)
    chat = HeldChat()
    env = dict(os.environ, SORVALEN_UPDATE_URL=f"http://127.0.0.1:{feed.port}", SORVALEN_UPDATE_PUBKEY=pubkey,
               SORVALEN_SERVICE_URL=f"http://127.0.0.1:{chat.port}",
               SORVALEN_PROBE_SCRIPT=os.path.join(work, "probe.js"))
    app_out, app_err = os.path.join(work, "app.out"), os.path.join(work, "app.err")
    notes_file = os.path.join(os.environ["HOME"], ".sorvalen", "notes", meeting_id + ".private.md")
    with open(app_out, "w") as out, open(app_err, "w") as err:
        proc = subprocess.Popen([app], env=env, stdout=out, stderr=err)
    try:
        return run(proc, app, app_out, app_err, feed, chat, meeting_id, notes_file)
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()


def run(proc, app, app_out, app_err, feed, chat, meeting_id, notes_file):
    port = None
    end = time.monotonic() + 60
    while port is None and time.monotonic() < end and proc.poll() is None:
        with open(app_err, errors="replace") as f:
            m = re.search(r"\[mcp\] ouvindo em http://127\.0\.0\.1:(\d+)/mcp", f.read())
        port = int(m.group(1)) if m else None
        time.sleep(0.2)
    # The page is up once its own update check has reached the feed.
    if port is None or not feed.wait_served("quiet", 2, 60):
        log("the app did not start: its MCP server or its page never came up")
        with open(app_err, errors="replace") as f:
            sys.stderr.write(f.read()[-4000:])
        return 2
    log(f"app pid {proc.pid}, MCP port {port}, update feed port {feed.port}")
    time.sleep(float(os.environ.get("HOSTILE_SETTLE_S", "5")))
    log(f"settled: RSS {rss_kib(proc.pid) / 1024:.1f} MiB, {open_fds(proc.pid)} open files")

    rows = []

    # memory_goal: "both" (peak and after within the goal), "after", or None;
    # goal_mib: the growth allowed.
    only = [w for w in os.environ.get("HOSTILE_ONLY", "").split(",") if w]

    def measure(name, case, memory_goal="both", goal_mib=GROWTH_GOAL_MIB):
        if only and not any(w in name for w in only):
            return
        baseline = rss_kib(proc.pid)
        sampler = Sampler(proc.pid)
        started = time.monotonic()
        result = case()
        took = time.monotonic() - started
        peak = sampler.stop()
        time.sleep(2)
        alive = proc.poll() is None
        after = rss_kib(proc.pid) if alive else 0
        answering = alive and answers(port)
        figure, ok = result if isinstance(result, tuple) else (result, True)
        peak_growth, kept = (peak - baseline) / 1024, (after - baseline) / 1024
        if memory_goal == "both":
            ok = ok and peak_growth <= goal_mib
        if memory_goal:
            ok = ok and kept <= goal_mib
        ok = ok and alive and answering
        rows.append((name, figure, baseline / 1024, peak_growth, kept, took, alive and answering, ok))
        log(f"{name}: {figure}")
        log(f"{name}: RSS {baseline / 1024:.1f} MiB before, peak +{peak_growth:.1f} MiB, after +{kept:.1f} MiB; "
            f"{'running and answering' if alive and answering else 'NOT ANSWERING' if alive else 'NOT RUNNING'}"
            f"{'' if ok else ' — GOAL MISSED'}")

    measure("500 MB header stream", lambda: header_stream(port))
    measure("10,000-message batch", lambda: batch(port))
    measure("16 full bodies at once", lambda: full_bodies(port), goal_mib=FLOOD_GOAL_MIB)
    measure("endless chunked lines", lambda: endless_chunked(port))
    measure("64 whole bodies at once", lambda: held_bytes_flood(port), goal_mib=FLOOD_GOAL_MIB)
    measure("500 one-shot clients", lambda: one_shot_burst(port))
    measure("long tools held", lambda: long_beside_recording(port, chat, meeting_id), memory_goal=None)
    measure("150 long calls, half left", lambda: long_calls_waiting_or_abandoned(port, chat, meeting_id),
            memory_goal=None)
    measure("hoarded byte budget", lambda: hoarded_byte_budget(port), goal_mib=FLOOD_GOAL_MIB)
    measure("gzip-bomb update feed", lambda: gzip_bomb(feed))
    measure("20 slow senders", lambda: slow_senders(port), memory_goal=None)
    measure("1,100 idle connections", lambda: idle_flood(port, proc.pid, meeting_id, notes_file), memory_goal=None)
    measure("another user id", lambda: other_user(port), memory_goal=None)
    outcome = [None]

    def older():
        figure, ok, probe = older_package(feed, app, app_out, proc)
        outcome[0] = probe
        return figure, ok
    measure("older signed package", older, memory_goal=None)
    if outcome[0]:
        log(f"the page's update checks: {json.dumps(outcome[0])}")

    print()
    print(f"{'case':<24} {'RSS before':>10} {'peak':>8} {'after':>8} {'time':>7}  {'running':<8} {'goal':<7} figures")
    for name, figure, base, peak, kept, took, up, ok in rows:
        print(f"{name:<24} {base:>6.1f} MiB {peak:>+7.1f}M {kept:>+7.1f}M {took:>6.1f}s  {'yes' if up else 'NO':<8} "
              f"{'ok' if ok else 'MISSED':<7} {figure}")
    print(f"goals: memory growth (peak and after) <= {GROWTH_GOAL_MIB} MiB for the header stream, the batch, the "
          f"endless chunked lines, the one-shot clients and the gzip bomb, <= {FLOOD_GOAL_MIB} MiB for the full bodies "
          f"(the listener holds whole bodies, within its budget of held bytes; beyond it 503); endless chunked lines "
          f"refused 431; no one-shot client refused and the regular one served; quick tools beside held long ones "
          f"< {QUICK_GOAL_S:.0f} s, and beside {ROOM_LONG_CALLS} waiting or abandoned ones (each long call answered, "
          f"refused 503 or abandoned, nothing sent for a client gone beyond what already ran); every honest initialize "
          f"served beside {HOARDERS} byte hoarders; initialize beside slow senders < {INITIALIZE_GOAL_S:.0f} s; notes saved beside "
          f"idle connections; another uid refused; the older package refused; the app running and answering after "
          f"each case")
    with open("/proc/loadavg") as f:
        print(f"machine load (1, 5, 15 min): {' '.join(f.read().split()[:3])}, {os.cpu_count()} cores")
    return 0 if all(r[-1] for r in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
