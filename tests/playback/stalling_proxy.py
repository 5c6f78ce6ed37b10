#!/usr/bin/env python3
"""A ClickHouse that stops answering in the middle of a window: forwards every request to the
real server, but of the playback's window query sends only the first half of the answer, then
nothing more while holding the connection open.
    stalling_proxy.py PORT UPSTREAM_URL"""
import http.server
import sys
import time
import urllib.request

port, upstream = int(sys.argv[1]), sys.argv[2]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        try:
            with urllib.request.urlopen(urllib.request.Request(upstream + self.path, data=body, method="POST")) as r:
                status, answer = r.status, r.read()
        except urllib.error.HTTPError as e:
            status, answer = e.code, e.read()
        window = b"FORMAT Native" in body and b"ORDER BY run_id" in body
        self.send_response(status)
        self.end_headers()
        self.wfile.write(answer[:len(answer) // 2] if window else answer)
        self.wfile.flush()
        if window:
            time.sleep(600)

    def log_message(self, *args):
        pass


http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()
