"""The Python client against the real daemon on the private audio server:
an utterance is byte for byte the frames the daemon sent, and the client
carries on through a restart of the daemon. Time is counted in levels (one
per 10 ms frame); the wall-clock bounds are only guards against a hang."""

import asyncio
import os
import signal
import struct
import subprocess
import tempfile
import unittest

from olvarn_client import Client, Frame, Level, SpeechEnd, SpeechStart

DAEMON = os.environ.get("OLVARN_DAEMON_PATH", "")
PW_DIR = os.environ.get("OLVARN_PW_DIR", "")
FIXTURES = os.environ.get("OLVARN_FIXTURE_DIR", "")
PREROLL_FRAMES = 30


def private_server_env():
    env = dict(os.environ)
    env.update(
        XDG_RUNTIME_DIR=PW_DIR,
        PIPEWIRE_RUNTIME_DIR=PW_DIR,
        DBUS_SESSION_BUS_ADDRESS="unix:path=%s/bus" % PW_DIR,
    )
    env.pop("PIPEWIRE_REMOTE", None)
    return env


@unittest.skipUnless(DAEMON and PW_DIR and FIXTURES, "needs the daemon and the private server (run from ctest)")
class AgainstTheDaemon(unittest.IsolatedAsyncioTestCase):
    async def asyncSetUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.socket = os.path.join(self.tmp.name, "audio.sock")
        self.daemons = []

    async def asyncTearDown(self):
        for d in self.daemons:
            self.stop(d)
        self.tmp.cleanup()

    def start_daemon(self):
        env = private_server_env()
        env.update(
            IPC_SOCKET_PATH=self.socket,
            AUDIO_INPUT_DEVICE="vmic",
            VAD_PREROLL_MS=str(PREROLL_FRAMES * 10),
            CLEAN_SOURCE="0",
        )
        d = subprocess.Popen([DAEMON], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.daemons.append(d)
        return d

    def stop(self, d):
        if d.stdout.closed:
            return d.returncode, ""
        if d.poll() is None:
            d.send_signal(signal.SIGTERM)
            try:
                d.wait(10)
            except subprocess.TimeoutExpired:
                d.kill()
                d.wait()
        out = d.stdout.read().decode(errors="replace")
        d.stdout.close()
        return d.returncode, out

    async def test_the_utterance_is_the_frames_the_daemon_sent(self):
        self.start_daemon()
        frames, starts, utterances = [], [], []
        levels = 0
        player = None
        async with Client(self.socket, rearm=False) as client:

            async def listen():
                nonlocal levels, player
                async for event in client.events():
                    if isinstance(event, Level):
                        levels += 1
                        # A second of frames first: the pre-roll holds only audio sent to us.
                        if levels == 100:
                            player = await asyncio.create_subprocess_exec(
                                "pw-play", "--target", "micfeed", os.path.join(FIXTURES, "phrase1.wav"),
                                env=private_server_env(),
                            )
                        if levels > 1500:
                            return
                    elif isinstance(event, Frame):
                        frames.append(event.samples)
                    elif isinstance(event, SpeechStart):
                        starts.append(len(frames))
                    elif isinstance(event, SpeechEnd):
                        utterances.append((len(frames), event.utterance))
                    # The frame after the end is the last one the utterance holds.
                    if utterances and len(frames) > utterances[-1][0]:
                        return

            await asyncio.wait_for(listen(), 60)
        if player is not None:
            await player.wait()
        self.assertEqual(len(utterances), 1, "one phrase, one utterance within 15 s of levels")
        self.assertEqual(len(starts), 1)
        start, (end, utterance) = starts[0], utterances[0]
        self.assertGreaterEqual(start, PREROLL_FRAMES)
        # The pre-roll is the frames sent before the one that started it,
        # which opens the utterance proper, each frame once; the frame sent
        # after VAD_END is its last.
        expected = b"".join(frames[start - PREROLL_FRAMES:end + 1])
        self.assertEqual(len(utterance), len(expected))
        self.assertEqual(utterance, expected)
        self.assertGreater(len(utterance) / 32000, 1.0, "the phrase, not a click")

    async def test_carries_on_through_a_daemon_restart(self):
        first = self.start_daemon()
        counts = {"before": [0, 0], "after": [0, 0]}
        phase = "before"
        async with Client(self.socket, min_backoff=0.05, max_backoff=0.5) as client:

            async def listen():
                nonlocal phase
                async for event in client.events():
                    if isinstance(event, (Level, Frame)):
                        counts[phase][isinstance(event, Frame)] += 1
                    if phase == "before" and counts["before"][0] == 100:
                        status, out = self.stop(first)
                        self.assertEqual(status, 0, out)
                        phase = "after"
                        self.start_daemon()
                    if counts["after"][0] >= 100 and counts["after"][1] >= 100:
                        return

            with self.assertLogs("olvarn_client", "WARNING") as logs:
                await asyncio.wait_for(listen(), 60)
        self.assertTrue(any("the daemon closed the connection" in line for line in logs.output), logs.output)
        # Capture is switched on again on the new connection: frames flow.
        self.assertGreaterEqual(counts["before"][1], 90)
        self.assertGreaterEqual(counts["after"][1], 100)

    async def until(self, condition, guard=30.0):
        """Waits for `condition`; the bound is only a guard against a hang."""
        for _ in range(int(guard / 0.05)):
            if condition():
                return
            await asyncio.sleep(0.05)
        self.fail("not reached within %.0f s" % guard)

    async def test_leaves_the_daemon_to_another_client_until_it_goes(self):
        self.start_daemon()
        counts = {"mine": 0}
        async with Client(self.socket, min_backoff=0.05) as client:

            async def listen():
                async for event in client.events():
                    if isinstance(event, Level):
                        counts["mine"] += 1

            with self.assertLogs("olvarn_client", "WARNING") as logs:
                listening = asyncio.ensure_future(listen())
                try:
                    await self.until(lambda: counts["mine"] >= 100)
                    # Another client (olvarn-doctor, say) connects and reads
                    # two seconds of levels undisturbed.
                    reader, writer = await asyncio.open_unix_connection(self.socket)
                    theirs = 0
                    while theirs < 200:
                        kind, length = struct.unpack("<BI", await asyncio.wait_for(reader.readexactly(5), 10))
                        await reader.readexactly(length)
                        theirs += kind == 0x04
                    mine_while_theirs = counts["mine"]
                    writer.close()
                    await writer.wait_closed()
                    # Back once it has gone.
                    await self.until(lambda: counts["mine"] >= mine_while_theirs + 100)
                finally:
                    listening.cancel()
        self.assertTrue(any("another client took" in line for line in logs.output), logs.output)
        self.assertTrue(any("the other client left" in line for line in logs.output), logs.output)
        # Levels reached it only before the other client came and after it left.
        self.assertLess(mine_while_theirs, 100 + 20)


if __name__ == "__main__":
    unittest.main()
