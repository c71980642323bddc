#!/usr/bin/env python3
"""Streaming clients that each read one GET of PATH at a fixed rate, for bench/streams.sh.

  stream_clients.py HOST PORT N PATH RATE SECONDS

N connections each send GET PATH and read its body at RATE bytes a second (never faster) for
SECONDS seconds, then close. Prints one line: "streams N ok K bytes B MB/s M", K being the
clients that got a 200 or 206 and read at their rate to the end of the time.
"""
import asyncio
import socket
import sys
import time

UA = "Mozilla/5.0 (X11; Linux x86_64) quenlow-bench"
READ = 64 * 1024


async def client(host, port, path, rate, seconds, totals):
    loop = asyncio.get_running_loop()
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 256 * 1024)
    sock.setblocking(False)
    try:
        await loop.sock_connect(sock, (host, port))
        req = f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\nUser-Agent: {UA}\r\n\r\n".encode()
        await loop.sock_sendall(sock, req)
        head = b""
        while b"\r\n\r\n" not in head:
            data = await loop.sock_recv(sock, 4096)
            if not data:
                return
            head += data
        status = head.split(b" ", 2)[1]
        got = len(head) - head.index(b"\r\n\r\n") - 4
        start = time.monotonic()
        end = start + seconds
        while time.monotonic() < end:
            # Never ahead of the rate: wait until the bytes so far are due.
            due = start + got / rate
            now = time.monotonic()
            if due > now:
                await asyncio.sleep(due - now)
            data = await loop.sock_recv(sock, READ)
            if not data:
                return
            got += len(data)
        totals["bytes"] += got
        if status in (b"200", b"206"):
            totals["ok"] += 1
    except OSError:
        pass
    finally:
        sock.close()


async def main():
    host, port, n, path = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    rate, seconds = float(sys.argv[5]), float(sys.argv[6])
    totals = {"ok": 0, "bytes": 0}
    t0 = time.monotonic()
    await asyncio.gather(*[client(host, port, path, rate, seconds, totals) for _ in range(n)])
    took = time.monotonic() - t0
    print(f"streams {n} ok {totals['ok']} bytes {totals['bytes']} MB/s {totals['bytes'] / took / 1e6:.0f}", flush=True)


asyncio.run(main())
