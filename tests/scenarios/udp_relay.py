#!/usr/bin/env python3
"""Stands between the patcher and a real patch server on loopback and passes
datagrams both ways. In "forge" mode the server's answers reach the patcher
from another port than the one it sent to, as the forged replies of an
off-path attacker spraying the patcher's ports would.

Usage: udp_relay.py LISTEN_PORT SERVER_PORT honest|forge
"""
import select
import socket
import sys


def udp(port=0):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", port))
    return s


def main(listen_port, server_port, mode):
    front = udp(listen_port)   # where the patcher sends its requests
    back = udp()               # towards the server
    forger = udp()             # another port of the same host
    server = ("127.0.0.1", server_port)
    client = None
    while True:
        ready, _, _ = select.select([front, back, forger], [], [])
        for s in ready:
            data, sender = s.recvfrom(65535)
            if s is back:
                if client is not None:
                    (forger if mode == "forge" else front).sendto(data, client)
            else:
                client = sender
                back.sendto(data, server)


if __name__ == "__main__":
    main(int(sys.argv[1]), int(sys.argv[2]), sys.argv[3])
