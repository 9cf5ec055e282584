#!/usr/bin/env python3
"""Receives the daemon's stream with the Python client for SECONDS at
real-time pace and prints, each minute, what arrived, the bytes waiting
unread in its socket (now and the most seen: a backlog grows that), how far
the levels are behind the wall clock (the audio server's lost cycles make
fewer frames, and also grow that), and the client's CPU.

    python_client.py SOCKET SECONDS
"""

import array
import asyncio
import fcntl
import resource
import termios
import sys
import time

from olvarn_client import Client, Frame, Level, SpeechEnd


def unread_bytes(client):
    # What the kernel holds for the client and it has not read yet: the
    # backlog itself (the client's own buffer is emptied at every read).
    sock = client._writer.get_extra_info("socket") if client._writer else None
    if sock is None:
        return -1
    n = array.array("i", [0])
    fcntl.ioctl(sock.fileno(), termios.FIONREAD, n)
    return n[0]


def cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


async def main(path, seconds):
    levels = frames = utterances = 0
    t0 = None
    worst = 0.0
    worst_unread = 0
    last_report = 0
    cpu0 = cpu_seconds()
    async with Client(path) as client:
        async for event in client.events():
            now = time.monotonic()
            if isinstance(event, Level):
                if t0 is None:
                    t0, cpu0 = now, cpu_seconds()
                levels += 1
                # Level n is due n * 10 ms after the first: what it is later
                # than that is how far behind real time the client reads.
                behind = now - (t0 + (levels - 1) * 0.01)
                worst = max(worst, behind)
                if levels % 10 == 0:
                    worst_unread = max(worst_unread, unread_bytes(client))
                minute = int((now - t0) // 60)
                if minute > last_report or levels == seconds * 100:
                    last_report = minute
                    cpu = cpu_seconds() - cpu0
                    print("%5.0f s  levels %7d  frames %7d  utterances %3d  unread now %6d B, most %6d B  "
                          "behind the wall clock %6.1f ms  CPU %.2f %%"
                          % (now - t0, levels, frames, utterances, unread_bytes(client), worst_unread, behind * 1000,
                             100 * cpu / max(now - t0, 1e-9)),
                          flush=True)
                if levels >= seconds * 100:
                    return
            elif isinstance(event, Frame):
                frames += 1
            elif isinstance(event, SpeechEnd):
                utterances += 1


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], int(sys.argv[2])))
