#!/usr/bin/env python3
"""Saves each utterance the daemon hears as a WAV file: utterance-0001.wav, ...

    python3 save_utterances.py [DIRECTORY] [--socket PATH]
"""

import argparse
import asyncio
import sys
import pathlib
import wave

from olvarn_client import SAMPLE_RATE, Client, SpeechEnd, SpeechStart


async def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("directory", nargs="?", default=".")
    parser.add_argument("--socket", help="the daemon's socket (default: the first of $IPC_SOCKET_PATH, /run/olvarn/audio.sock, $XDG_RUNTIME_DIR/olvarn/audio.sock)")
    args = parser.parse_args()
    out = pathlib.Path(args.directory)
    out.mkdir(parents=True, exist_ok=True)
    count = 0
    async with Client(args.socket) as client:
        async for event in client.events():
            if isinstance(event, SpeechStart):
                print("speech…", flush=True)
            elif isinstance(event, SpeechEnd):
                count += 1
                path = out / ("utterance-%04d.wav" % count)
                with wave.open(str(path), "wb") as w:
                    w.setnchannels(1)
                    w.setsampwidth(2)
                    w.setframerate(SAMPLE_RATE)
                    w.writeframes(event.utterance)
                print("%s: %.2f s" % (path, event.seconds), flush=True)


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        # Ended by SIGINT: 130, as shells and service managers read it.
        sys.exit(130)
