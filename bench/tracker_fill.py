#!/usr/bin/env python3
"""Fills a tracker's swarm with peers from many loopback addresses (127.1.x.y), PER_IP each,
so that per-address limits and address-keyed trackers hold them all.
    tracker_fill.py PORT INFO_HASH_HEX COUNT [PER_IP]"""
import socket
import sys
import urllib.parse
from concurrent.futures import ThreadPoolExecutor

port, info_hash, count = int(sys.argv[1]), bytes.fromhex(sys.argv[2]), int(sys.argv[3])
per_ip = int(sys.argv[4]) if len(sys.argv) > 4 else 50
escaped = urllib.parse.quote(info_hash, safe='')


def announce(i):
    n = i // per_ip
    src = f"127.1.{n // 256}.{n % 256}"
    peer = urllib.parse.quote(f"-FILL00-{i:012d}".encode(), safe='')
    path = (f"/announce?info_hash={escaped}&peer_id={peer}&port={10000 + i % per_ip}"
            f"&uploaded=0&downloaded=0&left=1000&compact=1&numwant=1")
    s = socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(src, 0))
    try:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
        return data.startswith(b"HTTP/1.1 200") or data.startswith(b"HTTP/1.0 200")
    finally:
        s.close()


with ThreadPoolExecutor(32) as pool:
    ok = sum(pool.map(announce, range(count), chunksize=256))
print(ok)
