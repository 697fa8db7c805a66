#!/usr/bin/env python3
"""A content server for tests: serves the files under --root over HTTP or HTTPS.

The first path element may choose how the answer misbehaves (the rest is the file's path):
  /<path>               normal: 200 with the file (404 when absent)
  /404/<path>           404 with a small HTML error page
  /stall/<path>         headers and half the body, then silence (connection kept open)
  /hang/<path>          reads the request and never answers
  /reset/<path>         headers and half the body, then a TCP reset
  /gzip/<path>          the file gzip-encoded (Content-Encoding: gzip)
  /slow/<path>          the file in 1 KiB pieces every --slow-ms milliseconds
  /redirect/<n>/<path>  n redirects (302) before the file
  /goto/<scheme>/<host:port>/<path>  one redirect (302) to <scheme>://<host:port>/<path>
Every request line is appended to --log (one "GET <path>" line each) as it arrives.
Prints "PORT <n>" on standard output once listening (bind 127.0.0.1, port 0 = any).
"""
import argparse
import gzip
import http.server
import os
import socket
import ssl
import struct
import sys
import threading
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--log", default="")
    ap.add_argument("--cert", default="")
    ap.add_argument("--key", default="")
    ap.add_argument("--slow-ms", type=int, default=100)
    args = ap.parse_args()
    log_lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *a):
            pass

        def do_GET(self):
            if args.log:
                with log_lock, open(args.log, "a") as f:
                    f.write("GET %s\n" % self.path)
            path = self.path.split("?", 1)[0]
            parts = path.lstrip("/").split("/")
            mode = parts[0] if parts[0] in (
                "404", "stall", "hang", "reset", "gzip", "slow", "redirect", "goto") else ""
            rest = parts[1:] if mode else parts
            if mode == "redirect":
                n = int(rest[0])
                target = "/" + "/".join(rest[1:])
                if n > 1:
                    target = "/redirect/%d%s" % (n - 1, target)
                self.send_response(302)
                self.send_header("Location", target)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if mode == "goto":
                self.send_response(302)
                self.send_header("Location", "%s://%s/%s" % (rest[0], rest[1], "/".join(rest[2:])))
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if mode == "404":
                page = b"<html><body>404 page not found</body></html>\n"
                self.send_response(404)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)
                return
            if mode == "hang":
                time.sleep(3600)
                return
            file_path = os.path.realpath(os.path.join(args.root, *rest))
            if not file_path.startswith(os.path.realpath(args.root)) or not os.path.isfile(file_path):
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            with open(file_path, "rb") as f:
                data = f.read()
            if mode == "gzip":
                data = gzip.compress(data)
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(data)))
            if mode == "gzip":
                self.send_header("Content-Encoding", "gzip")
            self.end_headers()
            if mode in ("stall", "reset"):
                self.wfile.write(data[: len(data) // 2])
                self.wfile.flush()
                if mode == "reset":
                    self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                               struct.pack("ii", 1, 0))
                    # Close the descriptor itself: the buffered files still hold the socket object.
                    os.close(self.connection.detach())
                    self.close_connection = True
                    return
                time.sleep(3600)
                return
            if mode == "slow":
                for i in range(0, len(data), 1024):
                    self.wfile.write(data[i:i + 1024])
                    self.wfile.flush()
                    time.sleep(args.slow_ms / 1000.0)
                return
            self.wfile.write(data)

    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True
        allow_reuse_address = True

        def handle_error(self, request, client_address):
            # Clients that go away mid-answer are part of the tests.
            if not isinstance(sys.exc_info()[1], (ConnectionError, ssl.SSLError)):
                super().handle_error(request, client_address)

    srv = Server(("127.0.0.1", args.port), Handler)
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    print("PORT %d" % srv.server_address[1], flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main()
