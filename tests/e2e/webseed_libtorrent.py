#!/usr/bin/python3
"""Downloads a torrent with libtorrent from its web seed alone and waits until it seeds.

usage: webseed_libtorrent.py FILE.torrent SAVE_DIR TIMEOUT_SECONDS
Exit status 0 once seeding (every piece verified by libtorrent), 1 on timeout or error.
"""
import sys
import time

import libtorrent as lt


def main():
    torrent_path, save_dir, timeout = sys.argv[1], sys.argv[2], float(sys.argv[3])
    ses = lt.session({
        "listen_interfaces": "127.0.0.1:0",
        "enable_dht": False,
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        "alert_mask": lt.alert.category_t.error_notification | lt.alert.category_t.status_notification
        | lt.alert.category_t.tracker_notification,
    })
    params = lt.add_torrent_params()
    params.ti = lt.torrent_info(torrent_path)
    params.save_path = save_dir
    h = ses.add_torrent(params)
    deadline = time.monotonic() + timeout
    last = -1.0
    while time.monotonic() < deadline:
        for a in ses.pop_alerts():
            if isinstance(a, (lt.url_seed_alert, lt.file_error_alert, lt.hash_failed_alert)):
                print("alert:", a.message(), flush=True)
            elif isinstance(a, lt.tracker_reply_alert):
                print("tracker reply:", a.message(), flush=True)
            elif isinstance(a, lt.tracker_error_alert):
                print("tracker error:", a.message(), flush=True)
        s = h.status()
        if s.is_seeding or s.state == lt.torrent_status.seeding:
            print(f"seeding after {s.total_payload_download} payload bytes", flush=True)
            # Let the completed announce reach the tracker before leaving.
            h.force_reannounce()
            end = time.monotonic() + 3
            while time.monotonic() < end:
                for a in ses.pop_alerts():
                    if isinstance(a, lt.tracker_reply_alert):
                        print("tracker reply:", a.message(), flush=True)
                        return 0
                time.sleep(0.1)
            return 0
        if s.progress - last >= 0.1:
            last = s.progress
            print(f"progress {s.progress:.2f} state {s.state}", flush=True)
        time.sleep(0.1)
    print(f"timed out at progress {h.status().progress:.2f}", flush=True)
    return 1


if __name__ == "__main__":
    sys.exit(main())
