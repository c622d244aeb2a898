#!/usr/bin/env python3
"""A TCP proxy on loopback for the client's scenarios: every connection is
passed on to one server, both ways, and counted in LOG.

Usage: tcp_proxy.py LISTEN_PORT SERVER_PORT LOG
"""
import socket
import socketserver
import sys
import threading


def pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        with open(self.server.log, "a") as log:
            log.write("connection\n")
        upstream = socket.create_connection(("127.0.0.1", self.server.upstream))
        back = threading.Thread(target=pump, args=(upstream, self.request), daemon=True)
        back.start()
        pump(self.request, upstream)
        back.join()
        upstream.close()


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


if __name__ == "__main__":
    with Server(("127.0.0.1", int(sys.argv[1])), Handler) as server:
        server.upstream = int(sys.argv[2])
        server.log = sys.argv[3]
        server.serve_forever()
