#!/usr/bin/env python3
"""A loopback HTTP server that reads each request body whole and throws it away, then answers
200: the time curl needs to send a body to it is the wire's share of an upload."""
import http.server
import socketserver
import sys

BUF = bytearray(1 << 20)


class Sink(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        left = int(self.headers.get("Content-Length", "0"))
        view = memoryview(BUF)
        while left > 0:
            n = self.rfile.readinto(view[: min(left, len(BUF))])
            if not n:
                break
            left -= n
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"{}")

    def log_message(self, *args):
        pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


if __name__ == "__main__":
    Server(("127.0.0.1", int(sys.argv[1])), Sink).serve_forever()
