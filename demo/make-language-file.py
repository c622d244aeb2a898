#!/usr/bin/env python3
"""Writes a sample "Language.Txt": the player's messages, one per counted line.

Message N is the N-th line that is neither a comment ('*') nor empty. The
patcher uses the numbers below; the other lines are fillers that keep the
numbering.
"""
import sys

MESSAGES = {
    51: "No patch server answered. Please choose another server.",
    78: "Server:",
    79: "Visit the server's web page",
    80: "http://127.0.0.1/",
    81: "Check this box if you connect through a proxy, and give its address above.",
    82: "Choose the server you play on.",
    85: "The download server could not be used. Please try again later.",
    94: "The installation could not be brought back to version %d.",
    183: "Postpone patch",
    184: "Downloading %s: %.1f%c of %.1f%c",
    187: "Warning: %s (%s) has %d bytes, the list says %s",
}


def main(path):
    with open(path, "wb") as f:
        f.write(b"* Zarkhold patcher messages (sample)\r\n\r\n")
        for n in range(1, max(MESSAGES) + 1):
            f.write(MESSAGES.get(n, "Message %d" % n).encode("ascii") + b"\r\n")


if __name__ == "__main__":
    main(sys.argv[1])
