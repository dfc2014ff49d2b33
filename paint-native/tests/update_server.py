#!/usr/bin/python3
"""The update server of the end-to-end test: HTTPS on 127.0.0.1 with the test's own
certificate, serving the files of a folder. Every request is logged once it has been answered,
as one line "PATH COUNT USER-AGENT OUTCOME" (COUNT: how many times PATH was asked for, this
one included; OUTCOME: served, cut or missing). The first answer for each path named with
--cut-once sends half of the file under the whole file's length, then closes the connection:
a server that stops in the middle of a download.

Usage: update_server.py --root DIR --cert PEM --key PEM --port-file FILE --log FILE
                        [--cut-once PATH]...
"""

import argparse
import http.server
import os
import socket
import ssl
import threading


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--cut-once", action="append", default=[])
    args = parser.parse_args()

    root = os.path.abspath(args.root)
    lock = threading.Lock()
    counts = {}
    log = open(args.log, "a", buffering=1)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            path = self.path.split("?", 1)[0]
            with lock:
                counts[path] = counts.get(path, 0) + 1
                count = counts[path]
            local = os.path.normpath(os.path.join(root, path.lstrip("/")))
            body = None
            if local.startswith(root + os.sep) and os.path.isfile(local):
                with open(local, "rb") as f:
                    body = f.read()
            if body is None:
                outcome = "missing"
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.send_header("Connection", "close")
                self.end_headers()
            else:
                cut = path in args.cut_once and count == 1
                outcome = "cut" if cut else "served"
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(body[: len(body) // 2] if cut else body)
                self.wfile.flush()
                if cut:
                    self.connection.shutdown(socket.SHUT_RDWR)
            self.close_connection = True
            agent = self.headers.get("User-Agent", "-").replace(" ", "_")
            with lock:
                log.write(f"{path} {count} {agent} {outcome}\n")

        def log_message(self, format, *arguments):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    port_file = args.port_file + ".tmp"
    with open(port_file, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(port_file, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
