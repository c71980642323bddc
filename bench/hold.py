#!/usr/bin/env python3
"""Holds many connections open against one server with little CPU, for bench/connections.sh.

  hold.py idle HOST PORT N PATH       N keep-alive connections, each sent one GET PATH whose whole
                                      answer is read, then left open and silent
  hold.py ws HOST PORT N PATH         N WebSocket connections to PATH, each echoing one message,
                                      then left open and silent
  hold.py download HOST PORT N PATH   N GETs of PATH whose answer heads are read; then half the
                                      clients read nothing more and half read a few KiB a second

Once every connection is up (or failed) it prints one line,
  held H of N; failed F; statuses {...}; ramp S s
and keeps the held ones open until it is killed, its parent ends or the server has closed
them all. A connection the server drops while held is counted and reported on standard error.
"""
import asyncio
import base64
import os
import resource
import signal
import socket
import sys
import time

UA = "Mozilla/5.0 (X11; Linux x86_64) quenlow-bench"
CONNECTING_AT_ONCE = 256  # stays well under the listen backlog
SLOW_RCVBUF = 8 * 1024  # a slow reader's receive buffer: the most it takes per read
SLOW_PERIOD = 0.5  # seconds between a slow reader's reads


class Held(asyncio.Protocol):
    def __init__(self, mode, request, slow):
        self.mode = mode
        self.request = request
        self.slow = slow
        self.buf = b""
        self.need = None  # bytes of the answer still to come, once its head is read
        self.status = None
        self.ready = asyncio.get_running_loop().create_future()
        self.transport = None
        self.lost = False

    def connection_made(self, transport):
        self.transport = transport
        transport.write(self.request)

    def data_received(self, data):
        if self.ready.done():
            if self.slow:
                self.transport.pause_reading()
            return
        self.buf += data
        if self.need is None:
            end = self.buf.find(b"\r\n\r\n")
            if end < 0:
                if len(self.buf) > 65536:
                    self._finish("head too long")
                return
            head = self.buf[:end].decode("latin-1").split("\r\n")
            self.buf = self.buf[end + 4:]
            parts = head[0].split(" ", 2)
            self.status = parts[1] if len(parts) > 1 else "?"
            length = 0
            for line in head[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "content-length":
                    length = int(value.strip())
            if self.mode == "download":
                # The body is what is held back: stop taking it.
                self.transport.pause_reading()
                self._finish(None)
                return
            if self.mode == "ws":
                if self.status != "101":
                    self._finish(None)
                    return
                self.transport.write(ws_frame(b"quenlow"))
                self.need = 2 + len(b"quenlow")  # unmasked server frame: 2 header bytes
            else:
                self.need = length
        if len(self.buf) >= self.need:
            self.buf = b""
            self._finish(None)

    def _finish(self, error):
        if not self.ready.done():
            self.ready.set_result(error)

    def connection_lost(self, exc):
        self.lost = True
        self._finish("closed by the server")


def ws_frame(payload):
    mask = os.urandom(4)
    body = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return bytes([0x81, 0x80 | len(payload)]) + mask + body


def request_for(mode, host, port, path):
    lines = [f"GET {path} HTTP/1.1", f"Host: {host}:{port}", f"User-Agent: {UA}"]
    if mode == "ws":
        key = base64.b64encode(os.urandom(16)).decode()
        lines += ["Upgrade: websocket", "Connection: Upgrade", f"Sec-WebSocket-Key: {key}",
                  "Sec-WebSocket-Version: 13"]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


async def open_one(loop, gate, mode, host, port, path, slow):
    async with gate:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        if mode == "download":
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, SLOW_RCVBUF)
        try:
            await asyncio.wait_for(loop.sock_connect(sock, (host, port)), 30)
            _, proto = await loop.create_connection(
                lambda: Held(mode, request_for(mode, host, port, path), slow), sock=sock)
        except (OSError, asyncio.TimeoutError) as e:
            sock.close()
            return None, type(e).__name__
        try:
            error = await asyncio.wait_for(proto.ready, 60)
        except asyncio.TimeoutError:
            error = "no answer"
        if error:
            proto.transport.close()
            return None, error
        return proto, proto.status


async def slow_reads(conns):
    # Each slow reader takes one receive buffer's worth, then pauses again.
    while True:
        await asyncio.sleep(SLOW_PERIOD)
        for c in conns:
            if c.slow and not c.lost:
                c.transport.resume_reading()


async def main():
    mode, host, port, n, path = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    loop = asyncio.get_running_loop()
    gate = asyncio.Semaphore(CONNECTING_AT_ONCE)
    start = time.monotonic()
    results = await asyncio.gather(*[
        open_one(loop, gate, mode, host, port, path, mode == "download" and i % 2 == 1) for i in range(n)])
    ramp = time.monotonic() - start
    held = [p for p, _ in results if p is not None]
    statuses = {}
    for p, s in results:
        key = s if p is not None else "failed: " + s
        statuses[key] = statuses.get(key, 0) + 1
    print(f"held {len(held)} of {n}; failed {n - len(held)}; statuses {statuses}; ramp {ramp:.1f} s", flush=True)
    if mode == "download":
        asyncio.ensure_future(slow_reads(held))
    stop = loop.create_future()
    loop.add_signal_handler(signal.SIGTERM, stop.set_result, None)
    loop.add_signal_handler(signal.SIGINT, stop.set_result, None)
    reported = 0
    parent = os.getppid()
    while not stop.done():
        await asyncio.wait([stop], timeout=1)
        lost = sum(1 for p in held if p.lost)
        if lost > reported:
            print(f"{lost} held connections were closed by the server", file=sys.stderr, flush=True)
            reported = lost
        # Nothing left to hold, or nobody left to measure: stop.
        if (held and lost == len(held)) or os.getppid() != parent:
            break
    print(f"lost {sum(1 for p in held if p.lost)}", flush=True)


asyncio.run(main())
