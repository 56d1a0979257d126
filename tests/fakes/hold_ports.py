#!/usr/bin/env python3
"""Holds loopback ports that must refuse connections: each is bound and never listened on, so
a connection to it is refused and the kernel gives its number to nobody else while this runs.
Prints the ports on one line, then waits until standard input closes.

    hold_ports.py [N]
"""
import socket
import sys


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1
    held = []
    for _ in range(n):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind(("127.0.0.1", 0))
        held.append(s)
    print(" ".join(str(s.getsockname()[1]) for s in held), flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
