"""The Python client without a daemon: its decoder on every message the
daemon sends and on streams that are not the protocol, and its commands,
against a socket served here."""

import asyncio
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import unittest.mock

from olvarn_client import Client, Error, Frame, Level, ProtocolError, Ready, SpeechEnd, SpeechStart, SyncClient
from olvarn_client.client import default_socket_paths
from olvarn_client.protocol import Decoder


def msg(kind, payload=b""):
    return struct.pack("<BI", kind, len(payload)) + payload


FRAME = bytes(range(256)) + bytes(64)  # 320 bytes, 160 samples
UTTERANCE = bytes((i * 7) & 0xFF for i in range(9600))
STREAM = (
    msg(0x05)
    + msg(0x04, struct.pack("<f", 0.5))
    + msg(0x02)
    + msg(0x01, FRAME)
    + msg(0x03)
    + msg(0x01, UTTERANCE)
    + msg(0x01, FRAME[::-1])
    + msg(0x06, b"microphone stream failed: \xff")
)
EXPECTED = [
    Ready(),
    Level(0.5),
    SpeechStart(),
    Frame(FRAME),
    SpeechEnd(UTTERANCE),
    Frame(FRAME[::-1]),
    Error("microphone stream failed: \ufffd"),
]


class DecoderTest(unittest.TestCase):
    def test_every_message_whatever_the_chunks(self):
        for size in (1, 4, 5, 7, 320, 4096, len(STREAM)):
            with self.subTest(chunk=size):
                d = Decoder()
                got = []
                for at in range(0, len(STREAM), size):
                    got += d.feed(STREAM[at:at + size])
                self.assertEqual(got, EXPECTED)
                self.assertEqual(d.pending(), 0)

    def test_streams_that_are_not_the_protocol(self):
        cases = [
            ("http_reply", b"HTTP/1.1 200 OK\r\n", 9, "message type 0x48 is not one the daemon sends"),
            ("short_level", msg(0x04, b"\0\0\0"), 9, "AMPLITUDE carries 3 bytes, not 4"),
            ("start_with_payload", msg(0x02, b"x"), 9, "VAD_START carries 1 bytes, not 0"),
            ("odd_audio", msg(0x01, b"abc"), 9, "AUDIO carries 3 bytes, not whole 16-bit samples"),
            ("end_without_utterance", msg(0x03) + msg(0x02), 14,
             "VAD_END was followed by VAD_START, not by the utterance"),
            # Refused on its header alone: no waiting for 4 GiB that never come.
            ("oversized", struct.pack("<BI", 0x01, 0xFFFFFFF0), 9, "announces 4294967280 bytes"),
        ]
        for name, data, at, says in cases:
            with self.subTest(name):
                with self.assertRaises(ProtocolError) as caught:
                    Decoder().feed(msg(0x04, struct.pack("<f", 0.25)) + data)
                self.assertIn(says, str(caught.exception))
                self.assertIn("not the olvarn-audio protocol at byte %d" % at, str(caught.exception))

    def test_numpy_is_imported_only_by_as_numpy(self):
        code = (
            "import sys, olvarn_client\n"
            "from olvarn_client.protocol import Decoder\n"
            "Decoder().feed(%r)\n"
            "print('numpy' in sys.modules)\n" % STREAM
        )
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
        self.assertEqual(out.stdout.strip(), "False")
        try:
            import numpy
        except ImportError:
            with self.assertRaisesRegex(ImportError, "as_numpy\\(\\) needs numpy"):
                Frame(FRAME).as_numpy()
            return
        samples = SpeechEnd(UTTERANCE).as_numpy()
        self.assertEqual(samples.dtype, numpy.dtype("<i2"))
        self.assertEqual(len(samples), 4800)
        self.assertEqual(samples.tobytes(), UTTERANCE)
        self.assertEqual(int(Frame(FRAME).as_numpy()[1]), 0x0302)


class FakeDaemon:
    """A Unix socket that sends `stream` to each client and records what it sends."""

    def __init__(self, path, stream, close_after=False, replace=False):
        self.path, self.stream, self.close_after, self.replace = path, stream, close_after, replace
        self.current = None
        self.received = bytearray()
        self.connections = 0
        self.server = None
        self.handlers = []

    async def start(self):
        self.server = await asyncio.start_unix_server(self._serve, path=self.path)

    async def stop(self):
        # Whatever the clients sent before they closed is read first.
        await asyncio.wait_for(asyncio.gather(*self.handlers), 5)
        self.server.close()
        await self.server.wait_closed()

    async def _serve(self, reader, writer):
        self.handlers.append(asyncio.current_task())
        self.connections += 1
        # As the daemon does: the newest client wins.
        if self.replace and self.current is not None:
            self.current.close()
        self.current = writer
        writer.write(self.stream)
        await writer.drain()
        if self.close_after:
            writer.close()
            return
        try:
            while True:
                data = await reader.read(4096)
                if not data:
                    break
                self.received += data
        finally:
            writer.close()


class ClientTest(unittest.IsolatedAsyncioTestCase):
    async def asyncSetUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.tmp.name, "audio.sock")

    async def asyncTearDown(self):
        self.tmp.cleanup()

    async def take(self, client, n):
        got = []
        async for event in client.events():
            got.append(event)
            if len(got) == n:
                break
        return got

    async def test_capture_on_connect_rearmed_after_each_utterance_unless_switched_off(self):
        fake = FakeDaemon(self.path, STREAM)
        await fake.start()
        async with Client(self.path) as client:
            got = await asyncio.wait_for(self.take(client, len(EXPECTED)), 10)
            self.assertEqual(got, EXPECTED)
            await client.capture_off()
            await client.capture_on()
            await client.capture_off()
        await fake.stop()
        # Start at connect, start again after the utterance, then the calls.
        self.assertEqual(bytes(fake.received), msg(0x80) + msg(0x80) + msg(0x81) + msg(0x80) + msg(0x81))

        fake = FakeDaemon(self.path, STREAM)
        await fake.start()
        async with Client(self.path, capture=False) as client:
            await asyncio.wait_for(self.take(client, len(EXPECTED)), 10)
        await fake.stop()
        self.assertEqual(bytes(fake.received), msg(0x81), "levels only: never re-armed")

    async def test_a_malformed_stream_raises_a_clear_error(self):
        fake = FakeDaemon(self.path, msg(0x05) + b"SSH-2.0-OpenSSH_9.2\r\n")
        await fake.start()
        async with Client(self.path) as client:
            with self.assertRaises(ProtocolError) as caught:
                await asyncio.wait_for(self.take(client, 10), 10)
            self.assertFalse(client.connected, "the connection is closed with the error")
        await fake.stop()
        self.assertIn("message type 0x53 is not one the daemon sends (is this the daemon's socket?)", str(caught.exception))

    async def test_reconnects_with_back_off_and_without_it_ends(self):
        # A daemon that is not there yet, then closes after each stream.
        fake = FakeDaemon(self.path, msg(0x04, struct.pack("<f", 0.125)), close_after=True)
        with self.assertLogs("olvarn_client", "WARNING") as logs:
            async with Client(self.path, min_backoff=0.05, max_backoff=0.2) as client:
                taking = asyncio.ensure_future(self.take(client, 3))
                await asyncio.sleep(0.3)
                self.assertFalse(taking.done())
                await fake.start()
                got = await asyncio.wait_for(taking, 10)
        self.assertEqual(got, [Level(0.125)] * 3)
        self.assertGreaterEqual(fake.connections, 3)
        # Said once while it waits, not at every try.
        self.assertEqual(sum("cannot connect" in line for line in logs.output), 1, logs.output)
        async with Client(self.path, reconnect=False) as client:
            got = await asyncio.wait_for(self.take(client, 5), 10)
            self.assertEqual(got, [Level(0.125)], "one connection's events, then the end")
        await fake.stop()
        with self.assertRaises(OSError):
            async with Client(self.path, reconnect=False) as client:
                await self.take(client, 1)


    async def test_sessions_that_end_at_once_are_backed_off(self):
        # A socket that accepts and closes at once: without a pause after each
        # such session the client connected thousands of times a second.
        fake = FakeDaemon(self.path, b"", close_after=True)
        await fake.start()
        with self.assertLogs("olvarn_client", "WARNING"):
            async with Client(self.path, min_backoff=0.05, max_backoff=0.4) as client:
                taking = asyncio.ensure_future(self.take(client, 1))
                await asyncio.sleep(1.5)
                taking.cancel()
        # 0.05 + 0.1 + 0.2 + 0.4 + 0.4 ... : a handful in 1.5 s.
        self.assertLessEqual(fake.connections, 8, fake.connections)
        self.assertGreaterEqual(fake.connections, 2, "it keeps trying")
        await fake.stop()

    async def test_waits_while_another_client_holds_the_daemon(self):
        fake = FakeDaemon(self.path, msg(0x04, struct.pack("<f", 0.25)), replace=True)
        await fake.start()
        with self.assertLogs("olvarn_client", "WARNING") as logs:
            async with Client(self.path, min_backoff=0.05) as client:
                taking = asyncio.ensure_future(self.take(client, 2))
                for _ in range(200):
                    if fake.connections == 1:
                        break
                    await asyncio.sleep(0.01)
                # Another client (olvarn-doctor, say) takes the connection...
                reader, writer = await asyncio.open_unix_connection(self.path)
                await asyncio.sleep(1.5)
                self.assertEqual(fake.connections, 2, "never thrown out by a reconnect while it holds the daemon")
                self.assertFalse(taking.done())
                # ...and once it leaves, the client is back.
                writer.close()
                await writer.wait_closed()
                got = await asyncio.wait_for(taking, 10)
        await fake.stop()
        self.assertEqual(got, [Level(0.25)] * 2)
        self.assertEqual(fake.connections, 3)
        self.assertTrue(any("another client took the daemon's connection" in line for line in logs.output), logs.output)


class SocketPathTest(unittest.IsolatedAsyncioTestCase):
    async def test_finds_the_user_units_socket_and_names_every_path_it_tried(self):
        with tempfile.TemporaryDirectory() as runtime:
            env = {k: v for k, v in os.environ.items() if k != "IPC_SOCKET_PATH"}
            env["XDG_RUNTIME_DIR"] = runtime
            user = os.path.join(runtime, "olvarn", "audio.sock")
            with unittest.mock.patch.dict(os.environ, env, clear=True):
                self.assertEqual(default_socket_paths(), ["/run/olvarn/audio.sock", user])
                with unittest.mock.patch.dict(os.environ, {"IPC_SOCKET_PATH": "/x/a.sock"}):
                    self.assertEqual(default_socket_paths()[0], "/x/a.sock")
                if os.path.exists("/run/olvarn/audio.sock"):
                    self.skipTest("a daemon's socket is at /run/olvarn/audio.sock on this machine")
                with self.assertRaises(OSError) as caught:
                    async with Client(reconnect=False) as client:
                        await asyncio.wait_for(client.events().__anext__(), 5)
                self.assertIn("/run/olvarn/audio.sock", str(caught.exception))
                self.assertIn(user, str(caught.exception))
                os.makedirs(os.path.dirname(user))
                fake = FakeDaemon(user, msg(0x04, struct.pack("<f", 0.5)))
                await fake.start()
                async with Client(reconnect=False) as client:
                    got = await asyncio.wait_for(client.events().__anext__(), 5)
                    self.assertEqual(client.path, user)
                await fake.stop()
                self.assertEqual(got, Level(0.5))


class SyncClientTest(unittest.TestCase):
    def test_plain_iterator_gives_the_same_events(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "audio.sock")
            loop = asyncio.new_event_loop()
            fake = FakeDaemon(path, STREAM)
            loop.run_until_complete(fake.start())
            # The fake serves from a thread of its own while the client's loop runs here.
            import threading

            thread = threading.Thread(target=loop.run_forever, daemon=True)
            thread.start()
            try:
                with SyncClient(path) as client:
                    got = []
                    for event in client.events():
                        got.append(event)
                        if len(got) == len(EXPECTED):
                            break
                    client.capture_off()
                self.assertEqual(got, EXPECTED)
            finally:
                asyncio.run_coroutine_threadsafe(fake.stop(), loop).result(5)
                loop.call_soon_threadsafe(loop.stop)
                thread.join(5)
                loop.close()
            self.assertEqual(bytes(fake.received), msg(0x80) + msg(0x80) + msg(0x81))


    def test_ctrl_c_while_waiting_is_a_plain_keyboard_interrupt(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "audio.sock")
            loop = asyncio.new_event_loop()
            fake = FakeDaemon(path, b"")  # accepts, then says nothing
            loop.run_until_complete(fake.start())
            import threading

            thread = threading.Thread(target=loop.run_forever, daemon=True)
            thread.start()
            try:
                client = SyncClient(path)

                def interrupt():
                    raise KeyboardInterrupt

                # As SIGINT does: raised inside the client's loop while it waits.
                client._loop.call_later(0.3, interrupt)
                with self.assertRaises(KeyboardInterrupt):
                    with client:
                        for _ in client.events():
                            pass
            finally:
                asyncio.run_coroutine_threadsafe(fake.stop(), loop).result(5)
                loop.call_soon_threadsafe(loop.stop)
                thread.join(5)
                loop.close()


if __name__ == "__main__":
    unittest.main()
