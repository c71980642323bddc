#!/usr/bin/python3
"""Clients of the peer benchmark (bench/peer.sh).

peer_clients.py lt TORRENT SAVE_DIR wire HOST:PORT   libtorrent from one peer, no web seed
peer_clients.py lt TORRENT SAVE_DIR tcp HOST:PORT    the same with outgoing uTP off in the client
peer_clients.py lt TORRENT SAVE_DIR webseed URL      libtorrent from one web seed, no peer
  prints "seconds MB/s transport" once the download is complete and verified (transport: what
  the peer connection that delivered ran on, uTP or TCP; "http" for the web seed).
peer_clients.py swarm HOST PORT INFO_HASH_HEX PEERS BLOCKS
  PEERS connections at once, each handshaking, asking to be unchoked and then reading BLOCKS
  16 KiB blocks of piece 0.. with 16 requests in flight; prints "seconds MB/s served".
"""
import asyncio
import struct
import sys
import time

BLOCK = 16384
# peer_info's utp_socket flag, which the Python bindings do not name.
UTP_SOCKET = 1 << 17


def lt_download(torrent, save, mode, where):
    import libtorrent as lt
    settings = {
        "listen_interfaces": "127.0.0.1:0", "enable_dht": False, "enable_lsd": False, "enable_upnp": False,
        "enable_natpmp": False, "allow_multiple_connections_per_ip": True,
    }
    if mode == "tcp":
        settings.update({"enable_outgoing_utp": False})
    ses = lt.session(settings)
    ti = lt.torrent_info(torrent)
    p = lt.add_torrent_params()
    p.ti = ti
    p.save_path = save
    p.trackers = []
    p.url_seeds = [where] if mode == "webseed" else []
    h = ses.add_torrent(p)
    for u in h.url_seeds():
        if mode != "webseed" or u != where:
            h.remove_url_seed(u)
    for t in h.trackers():
        pass
    h.replace_trackers([])
    if mode in ("wire", "tcp"):
        host, port = where.rsplit(":", 1)
        h.connect_peer((host, int(port)))
    start = time.monotonic()
    transport = "http" if mode == "webseed" else "none"
    while True:
        s = h.status()
        for peer in h.get_peer_info():
            if peer.total_download > 0 and mode != "webseed":
                transport = "uTP" if int(peer.flags) & UTP_SOCKET else "TCP"
        if s.is_seeding:
            secs = time.monotonic() - start
            print(f"{secs:.2f} {ti.total_size() / secs / 1048576:.0f} {transport}")
            return 0
        if time.monotonic() - start > 600:
            print(f"timeout at {s.progress:.2f}", file=sys.stderr)
            return 1
        time.sleep(0.05)


async def one_peer(host, port, info_hash, blocks, served):
    r, w = await asyncio.open_connection(host, port)
    w.write(b"\x13BitTorrent protocol" + bytes(8) + info_hash + b"-BENCH0-" + b"x" * 12)
    await r.readexactly(68)
    w.write(struct.pack(">IB", 1, 2))  # interested

    async def message():
        n = struct.unpack(">I", await r.readexactly(4))[0]
        return await r.readexactly(n) if n else b""

    while True:
        m = await message()
        if m and m[0] == 1:  # unchoke
            break
    sent = got = 0
    per_piece = 16  # blocks of a 256 KiB piece: the bench file's pieces are larger
    while got < blocks:
        while sent < blocks and sent - got < 16:
            w.write(struct.pack(">IBIII", 13, 6, sent // per_piece, (sent % per_piece) * BLOCK, BLOCK))
            sent += 1
        await w.drain()
        m = await message()
        if m and m[0] == 7:
            got += 1
            served[0] += len(m) - 9
    w.close()


async def swarm(host, port, info_hash, peers, blocks):
    served = [0]
    start = time.monotonic()
    await asyncio.gather(*(one_peer(host, port, info_hash, blocks, served) for _ in range(peers)))
    secs = time.monotonic() - start
    print(f"{secs:.2f} {served[0] / secs / 1048576:.0f}")


def main():
    if sys.argv[1] == "lt":
        return lt_download(*sys.argv[2:6])
    host, port, ih, peers, blocks = sys.argv[2], int(sys.argv[3]), bytes.fromhex(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
    asyncio.run(swarm(host, port, ih, peers, blocks))
    return 0


if __name__ == "__main__":
    sys.exit(main())
