#!/usr/bin/env python3
"""Prints the processed level ten times a second as a bar, from plain
synchronous code.

    python3 print_levels.py [--socket PATH]
"""

import sys
import argparse
import math

from olvarn_client import Error, Level, SyncClient


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--socket", help="the daemon's socket (default: the first of $IPC_SOCKET_PATH, /run/olvarn/audio.sock, $XDG_RUNTIME_DIR/olvarn/audio.sock)")
    args = parser.parse_args()
    # Levels only: capture off, so no frames or utterances are sent.
    with SyncClient(args.socket, capture=False) as client:
        peak, n = 0.0, 0
        for event in client.events():
            if isinstance(event, Error):
                print("daemon error:", event.message, flush=True)
            if not isinstance(event, Level):
                continue
            peak, n = max(peak, event.value), n + 1
            if n == 10:
                db = 20 * math.log10(peak) if peak > 1e-6 else -120.0
                print("%6.1f dBFS %s" % (db, "#" * max(0, int((db + 90) / 2))), flush=True)
                peak, n = 0.0, 0


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        # Ended by SIGINT: 130, as shells and service managers read it.
        sys.exit(130)
