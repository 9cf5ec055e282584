"""An asyncio client for the olvarn-audio daemon's socket."""

from __future__ import annotations

import asyncio
import logging
import os
import stat
import time
from typing import AsyncIterator, List, Optional

from .events import Event, SpeechEnd
from .protocol import CMD_START_CAPTURE, CMD_STOP_CAPTURE, DEFAULT_MAX_PAYLOAD, Decoder, ProtocolError, command

DEFAULT_SOCKET = "/run/olvarn/audio.sock"
# The user unit's: %t/olvarn/audio.sock, the runtime directory.
USER_SOCKET = os.path.join("olvarn", "audio.sock")

log = logging.getLogger("olvarn_client")

# A session shorter than this (a daemon that accepts and closes at once, one
# that is stopping) is followed by a pause that doubles each time.
STEADY_SESSION_S = 5.0


def default_socket_paths() -> List[str]:
    """Where the daemon's socket is looked for, in order: $IPC_SOCKET_PATH,
    the system service's /run/olvarn/audio.sock, then the user service's
    $XDG_RUNTIME_DIR/olvarn/audio.sock."""
    paths = []
    env = os.environ.get("IPC_SOCKET_PATH")
    if env:
        paths.append(env)
    paths.append(DEFAULT_SOCKET)
    runtime = os.environ.get("XDG_RUNTIME_DIR")
    if runtime:
        paths.append(os.path.join(runtime, USER_SOCKET))
    return list(dict.fromkeys(paths))


def default_socket_path() -> str:
    """The first of default_socket_paths() where a socket is, else the first."""
    paths = default_socket_paths()
    for p in paths:
        try:
            if stat.S_ISSOCK(os.stat(p).st_mode):
                return p
        except OSError:
            continue
    return paths[0]


def other_clients(path: str) -> Optional[int]:
    """Connections the daemon listening on `path` holds, from /proc/net/unix
    (an accepted socket carries the listener's path); None when that cannot
    be told (no such file, or no listener on the path)."""
    want = os.path.realpath(path)
    base = os.path.basename(want)
    listening, connected = False, 0
    try:
        with open("/proc/net/unix") as table:
            next(table, None)
            for line in table:
                fields = line.rstrip("\n").split(None, 7)
                # Num RefCount Protocol Flags Type St Inode Path
                # The name first: a desktop has hundreds of sockets.
                if len(fields) < 8 or os.path.basename(fields[7]) != base or os.path.realpath(fields[7]) != want:
                    continue
                if int(fields[3], 16) & 0x10000:  # __SO_ACCEPTCON: the listener
                    listening = True
                elif fields[5] == "03":  # SS_CONNECTED
                    connected += 1
    except (OSError, ValueError):
        return None
    return connected if listening else None


def _tried(errors: List[tuple]) -> str:
    return ", ".join("%s (%s)" % (p, e.strerror or e) for p, e in errors)


class Client:
    """One connection to the daemon (it serves one client at a time; a new
    connection replaces the old one).

    async with Client() as client:
        async for event in client.events():
            ...

    capture: switch capture on at every (re)connect; the daemon keeps the
        state across connections, so the client says what it wants.
    rearm: switch capture back on after each utterance (the daemon switches it
        off), unless capture_off() was called.
    reconnect: when the daemon is not there or goes away (a restart), try
        again with back-off from min_backoff doubling to max_backoff seconds,
        for ever; events() then carries on. When another client took the
        daemon's one connection (the newest wins: olvarn-doctor, say), wait
        until it has left instead: reconnecting would throw it out, and two
        reconnecting clients would take turns for ever. Sessions that end at
        once are followed by the same back-off. Without reconnect,
        connecting fails with OSError and events() ends when the daemon
        closes the connection.
    """

    def __init__(
        self,
        path: Optional[str] = None,
        *,
        capture: bool = True,
        rearm: bool = True,
        reconnect: bool = True,
        min_backoff: float = 0.1,
        max_backoff: float = 5.0,
        max_payload: int = DEFAULT_MAX_PAYLOAD,
    ) -> None:
        # Without a path, each attempt tries every place the socket may be.
        self._paths = [path] if path else default_socket_paths()
        self.path = path or default_socket_path()
        self._capture = capture
        self._rearm = rearm
        self._reconnect = reconnect
        self._min_backoff = min_backoff
        self._max_backoff = max_backoff
        self._max_payload = max_payload
        self._reader: Optional[asyncio.StreamReader] = None
        self._writer: Optional[asyncio.StreamWriter] = None
        self._decoder = Decoder(max_payload)
        self._closed = False
        self._session_began = 0.0
        self._lost_pause = min_backoff

    async def __aenter__(self) -> "Client":
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.close()

    @property
    def connected(self) -> bool:
        return self._writer is not None

    async def capture_on(self) -> None:
        """Frames, speech events and utterances from now on."""
        self._capture = True
        await self._send(CMD_START_CAPTURE)

    async def capture_off(self) -> None:
        """Levels only; an utterance in progress is dropped by the daemon."""
        self._capture = False
        await self._send(CMD_STOP_CAPTURE)

    async def close(self) -> None:
        self._closed = True
        await self._disconnect()

    async def events(self) -> AsyncIterator[Event]:
        """Every event the daemon sends, in order: Level, Frame, SpeechStart,
        SpeechEnd (with the whole utterance), Ready, Error. Raises
        ProtocolError when the socket does not speak the daemon's protocol."""
        while not self._closed:
            if self._writer is None:
                if not await self._connect():
                    return
            assert self._reader is not None
            try:
                data = await self._reader.read(1 << 16)
            except (ConnectionError, OSError) as e:
                log.warning("olvarn: connection to %s lost: %s", self.path, e)
                data = b""
            if not data:
                cut = self._decoder.pending()
                await self._disconnect()
                if self._closed:
                    return
                log.warning(
                    "olvarn: the daemon closed the connection%s",
                    " in the middle of a message (%d bytes lost)" % cut if cut else "",
                )
                if not self._reconnect:
                    return
                await self._wait_while_taken()
                # Lost again and again: wait longer each time.
                if time.monotonic() - self._session_began < STEADY_SESSION_S:
                    await asyncio.sleep(self._lost_pause)
                    self._lost_pause = min(self._lost_pause * 2, self._max_backoff)
                else:
                    self._lost_pause = self._min_backoff
                continue
            try:
                events = self._decoder.feed(data)
            except ProtocolError:
                await self._disconnect()
                raise
            for event in events:
                if isinstance(event, SpeechEnd) and self._rearm and self._capture:
                    await self._send(CMD_START_CAPTURE)
                yield event

    async def _wait_while_taken(self, poll: float = 0.5) -> None:
        # Only looked at, never connected to: a connection would replace the
        # other client's.
        if not other_clients(self.path):
            return
        log.warning("olvarn: another client took the daemon's connection; waiting until it leaves")
        while not self._closed and other_clients(self.path):
            await asyncio.sleep(poll)
        log.warning("olvarn: the other client left; reconnecting")

    async def _connect(self) -> bool:
        delay = self._min_backoff
        said = False
        while not self._closed:
            errors = []
            for candidate in self._paths:
                try:
                    self._reader, self._writer = await asyncio.open_unix_connection(candidate)
                except OSError as e:
                    errors.append((candidate, e))
                    continue
                self.path = candidate
                break
            if self._writer is None:
                if not self._reconnect:
                    raise errors[0][1] if len(errors) == 1 else OSError(
                        errors[0][1].errno, "cannot connect to " + _tried(errors))
                if not said:
                    log.warning("olvarn: cannot connect to %s; retrying", _tried(errors))
                    said = True
                await asyncio.sleep(delay)
                delay = min(delay * 2, self._max_backoff)
                continue
            self._decoder = Decoder(self._max_payload)
            self._session_began = time.monotonic()
            if said:
                log.warning("olvarn: connected to %s", self.path)
            await self._send(CMD_START_CAPTURE if self._capture else CMD_STOP_CAPTURE)
            return True
        return False

    async def _send(self, kind: int) -> None:
        # Not connected: the wanted state is sent at the next connect.
        if self._writer is None:
            return
        try:
            self._writer.write(command(kind))
            await self._writer.drain()
        except (ConnectionError, OSError) as e:
            # The read side sees the end of the stream and reconnects.
            log.warning("olvarn: sending to %s failed: %s", self.path, e)

    async def _disconnect(self) -> None:
        writer, self._writer, self._reader = self._writer, None, None
        if writer is None:
            return
        writer.close()
        try:
            await writer.wait_closed()
        except (ConnectionError, OSError):
            pass
