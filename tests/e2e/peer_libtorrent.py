#!/usr/bin/python3
"""Downloads a magnet link with libtorrent over the peer wire alone and waits until it seeds.

usage: peer_libtorrent.py MAGNET SAVE_DIR TIMEOUT_SECONDS [DHT_HOST:PORT]
Web seeds are refused, so every byte (the metadata too) comes from peers. With DHT_HOST:PORT
the DHT is on, bootstrapped only there. Exit status 0 once seeding (every piece verified by
libtorrent), 1 on timeout or error. Prints "payload <bytes> peers <n>" at the end, and
"transports ..." (uTP, TCP: what the connections it had data over ran on).
"""
import sys
import time

import libtorrent as lt

# peer_info's utp_socket flag, which the Python bindings do not name (between i2p_socket and
# ssl_socket, after holepunched = 1 << 15).
UTP_SOCKET = 1 << 17


def main():
    magnet, save_dir, timeout = sys.argv[1], sys.argv[2], float(sys.argv[3])
    dht = sys.argv[4] if len(sys.argv) > 4 else ""
    settings = {
        "listen_interfaces": "127.0.0.1:0",
        "enable_dht": bool(dht),
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        "allow_multiple_connections_per_ip": True,
        "alert_mask": lt.alert.category_t.error_notification | lt.alert.category_t.status_notification
        | lt.alert.category_t.tracker_notification | lt.alert.category_t.dht_notification,
    }
    if dht:
        settings["dht_bootstrap_nodes"] = dht
        # Loopback nodes and peers are what this test has.
        settings["dht_restrict_routing_ips"] = False
        settings["dht_restrict_search_ips"] = False
    ses = lt.session(settings)
    params = lt.parse_magnet_uri(magnet)
    params.url_seeds = []
    params.save_path = save_dir
    h = ses.add_torrent(params)
    deadline = time.monotonic() + timeout
    last = -1.0
    next_dht = 0.0
    transports = set()
    while time.monotonic() < deadline:
        for a in ses.pop_alerts():
            if isinstance(a, (lt.url_seed_alert, lt.file_error_alert, lt.hash_failed_alert,
                              lt.tracker_error_alert, lt.metadata_failed_alert)):
                print("alert:", a.message(), flush=True)
            elif isinstance(a, lt.metadata_received_alert):
                print("metadata received", flush=True)
            elif isinstance(a, lt.tracker_reply_alert):
                print("tracker reply:", a.message(), flush=True)
            elif isinstance(a, lt.dht_reply_alert):
                print("dht reply:", a.message(), flush=True)
        s = h.status()
        if s.has_metadata:
            # Web seeds named by the torrent itself are removed too: only the wire may serve.
            for u in h.url_seeds():
                h.remove_url_seed(u)
            for u in h.http_seeds():
                h.remove_http_seed(u)
        if dht and time.monotonic() >= next_dht and not s.has_metadata:
            next_dht = time.monotonic() + 2
            h.force_dht_announce()
        for p in h.get_peer_info():
            if p.total_download > 0:
                transports.add("uTP" if int(p.flags) & UTP_SOCKET else "TCP")
        if s.is_seeding or s.state == lt.torrent_status.seeding:
            print(f"payload {s.total_payload_download} peers {s.num_peers}", flush=True)
            print("transports " + ",".join(sorted(transports)), flush=True)
            return 0
        if s.progress - last >= 0.1:
            last = s.progress
            print(f"progress {s.progress:.2f} state {s.state} peers {s.num_peers}", flush=True)
        time.sleep(0.1)
    s = h.status()
    print(f"timed out at progress {s.progress:.2f} metadata {s.has_metadata} peers {s.num_peers}", flush=True)
    return 1


if __name__ == "__main__":
    sys.exit(main())
