"""Starts a libtorrent session with DHT on whose only bootstrap contact is 127.0.0.1:PORT and
prints, as one JSON object, the nodes of its routing table ({"nodes": [[id_hex, host, port]]})
once the node at PORT is among them or after LIMIT seconds.

    python3 libtorrent_dht.py PORT [LIMIT]
"""
import json
import sys
import time

import libtorrent as lt

port = int(sys.argv[1])
limit = float(sys.argv[2]) if len(sys.argv) > 2 else 10
ses = lt.session({
    'enable_dht': True, 'enable_lsd': False, 'enable_upnp': False, 'enable_natpmp': False,
    'listen_interfaces': '127.0.0.1:0', 'dht_bootstrap_nodes': '',
    'alert_mask': lt.alert.category_t.dht_notification,
})
# A contact given as a router is never put in libtorrent's routing table; as a node it is,
# once it answers.
ses.add_dht_node(('127.0.0.1', port))

nodes = []
end = time.time() + limit
while time.time() < end:
    state = ses.save_state().get(b'dht state') or {}
    ids = state.get(b'node-id') or []
    if ids:
        ses.dht_live_nodes(lt.sha1_hash(ids[0][:20]))
    for a in ses.pop_alerts():
        if isinstance(a, lt.dht_live_nodes_alert):
            nodes = [[str(n['nid']), n['endpoint'][0], n['endpoint'][1]] for n in a.nodes]
    if any(n[2] == port for n in nodes):
        break
    time.sleep(0.2)
print(json.dumps({'nodes': nodes}))
