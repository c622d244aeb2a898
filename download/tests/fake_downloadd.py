#!/usr/bin/env python3
"""A download server that misbehaves on purpose, for the client's tests.

Usage: fake_downloadd.py PORT

Sends the ready byte on accept, then answers the version request by the
version asked for:
  1 to 4: a reply header naming "..\\evil.dll", "C:\\x", "CON" or "a:b"
  10:     a header for "cut.z3p" of 100000 bytes; after the resume offset,
          30000 bytes of it, then the connection is closed
  20:     a header for "empty.z3p" of 0 bytes (z3k-downloadd serves no empty
          patch: it is not a patch)
File bytes are byte i = (i * 31 + 7) mod 256.
"""
import socketserver
import struct
import sys

HOSTILE = {1: "..\\evil.dll", 2: "C:\\x", 3: "CON", 4: "a:b"}
CUT_SIZE, CUT_SENT = 100000, 30000


def content(start, end):
    return bytes((i * 31 + 7) & 0xFF for i in range(start, end))


def header(version, size, name):
    raw = name.encode("latin-1")
    return struct.pack(">IIH", version, size, len(raw)) + raw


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
        if version in HOSTILE:
            sock.sendall(header(version + 100, 1000, HOSTILE[version]))
            sock.recv(16)  # nothing comes: the client refuses the name
        elif version == 20:
            sock.sendall(header(21, 0, "empty.z3p"))
            read_exactly(sock, 4)
        elif version == 10:
            sock.sendall(header(11, CUT_SIZE, "cut.z3p"))
            offset = read_exactly(sock, 4)
            if offset is None:
                return
            (start,) = struct.unpack(">I", offset)
            sock.sendall(content(start, min(CUT_SIZE, start + CUT_SENT)))


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


if __name__ == "__main__":
    with Server(("127.0.0.1", int(sys.argv[1])), Handler) as server:
        server.serve_forever()
