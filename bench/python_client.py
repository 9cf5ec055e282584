#!/usr/bin/env python3
"""Receives the daemon's stream with the Python client for SECONDS at
real-time pace and prints, each minute, what arrived, how far behind the
frames' own pace it is (a backlog grows that), and the client's CPU.

    python_client.py SOCKET SECONDS
"""

import asyncio
import os
import resource
import sys
import time

from olvarn_client import Client, Frame, Level, SpeechEnd


def cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


async def main(path, seconds):
    levels = frames = utterances = 0
    t0 = None
    worst = 0.0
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
                minute = int((now - t0) // 60)
                if minute > last_report or levels == seconds * 100:
                    last_report = minute
                    cpu = cpu_seconds() - cpu0
                    print("%5.0f s  levels %7d  frames %7d  utterances %3d  behind now %6.1f ms  worst %6.1f ms  CPU %.2f %%"
                          % (now - t0, levels, frames, utterances, behind * 1000, worst * 1000, 100 * cpu / max(now - t0, 1e-9)),
                          flush=True)
                if levels >= seconds * 100:
                    return
            elif isinstance(event, Frame):
                frames += 1
            elif isinstance(event, SpeechEnd):
                utterances += 1


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], int(sys.argv[2])))
