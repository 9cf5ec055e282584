"""A client of the daemon's socket for the benches: reads every message and,
with "on", keeps capture armed (arms it again after each utterance).

    python3 bench/armed_client.py SOCKET [on|off]   (default on)
"""
import socket
import struct
import sys

s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
arm = (sys.argv[2] if len(sys.argv) > 2 else "on") == "on"
if arm:
    s.sendall(bytes([0x80, 0, 0, 0, 0]))


def rx(n):
    b = b""
    while len(b) < n:
        c = s.recv(n - len(b))
        if not c:
            sys.exit(0)
        b += c
    return b


while True:
    k, l = struct.unpack("<BI", rx(5))
    if l:
        rx(l)
    if arm and k == 1 and l > 320:
        s.sendall(bytes([0x80, 0, 0, 0, 0]))
