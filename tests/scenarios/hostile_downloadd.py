#!/usr/bin/env python3
"""A download server under an attacker's control, for the client's scenarios:
it speaks the download protocol correctly but offers whatever it is told to,
under any name.

Usage: hostile_downloadd.py PORT OFFERS_JSON LOG

OFFERS_JSON maps the version a client asks with to what it is offered:
    {"57": {"to": 58, "name": "ServerList.Txt", "file": "/path/to/bytes",
            "size": 12}}
"size" (optional) is the size announced; the bytes sent are the file's from
the client's resume offset, cut to the announced size. A version without an
entry gets refusal 1. Every offer is appended to LOG as "offer FROM NAME".
"""
import json
import socketserver
import struct
import sys


def read_exactly(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        sock = self.request
        sock.sendall(b"\x01")
        request = read_exactly(sock, 4)
        if request is None:
            return
        (version,) = struct.unpack(">I", request)
        offer = self.server.offers.get(str(version))
        if offer is None:
            sock.sendall(struct.pack(">IBH", 0, 1, 0))
            return
        with open(offer["file"], "rb") as f:
            content = f.read()
        size = offer.get("size", len(content))
        name = offer["name"].encode("latin-1")
        with open(self.server.log, "a") as log:
            log.write("offer %d %s\n" % (version, offer["name"]))
        sock.sendall(struct.pack(">IIH", offer["to"], size, len(name)) + name)
        resume = read_exactly(sock, 4)
        if resume is None:
            return
        (start,) = struct.unpack(">I", resume)
        sock.sendall(content[start:size])
        sock.recv(16)  # the client closes when it has the file (or refused it)


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


if __name__ == "__main__":
    with Server(("127.0.0.1", int(sys.argv[1])), Handler) as server:
        with open(sys.argv[2]) as f:
            server.offers = json.load(f)
        server.log = sys.argv[3]
        server.serve_forever()
