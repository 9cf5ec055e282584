"""The daemon's framing: a 5-byte header (type, little-endian 32-bit length)
and a payload, decoded incrementally from whatever chunks the socket gives."""

from __future__ import annotations

import struct
from typing import List, Optional

from .events import Error, Event, Frame, Level, Ready, SpeechEnd, SpeechStart

AUDIO = 0x01
VAD_START = 0x02
VAD_END = 0x03
AMPLITUDE = 0x04
PIPELINE_READY = 0x05
PIPELINE_ERROR = 0x06

CMD_START_CAPTURE = 0x80
CMD_STOP_CAPTURE = 0x81

HEADER = struct.Struct("<BI")

# The daemon's longest message is an utterance at its largest settings
# (ten minutes plus a minute of pre-roll, 32 bytes a millisecond): 21.1 MB.
# A header announcing more is not from the daemon.
DEFAULT_MAX_PAYLOAD = 32 << 20

_NAMES = {
    AUDIO: "AUDIO",
    VAD_START: "VAD_START",
    VAD_END: "VAD_END",
    AMPLITUDE: "AMPLITUDE",
    PIPELINE_READY: "PIPELINE_READY",
    PIPELINE_ERROR: "PIPELINE_ERROR",
}
# Payload sizes each type must have; None: any (AUDIO: even).
_FIXED = {VAD_START: 0, VAD_END: 0, PIPELINE_READY: 0, AMPLITUDE: 4}


class ProtocolError(Exception):
    """The bytes on the socket are not the daemon's protocol: usually the
    path names another program's socket. Reconnecting would not help."""


def command(kind: int) -> bytes:
    return HEADER.pack(kind, 0)


def _name(kind: int) -> str:
    return _NAMES.get(kind, "0x%02x" % kind)


class Decoder:
    """Turns the byte stream into events. `feed` returns the events that
    the bytes so far complete and raises ProtocolError on the first message
    that breaks the protocol; nothing after it is trusted."""

    def __init__(self, max_payload: int = DEFAULT_MAX_PAYLOAD) -> None:
        self._max_payload = max_payload
        self._buf = bytearray()
        # VAD_END is always followed by the utterance as one AUDIO message.
        self._utterance_next = False
        self._offset = 0  # bytes decoded so far, for the error text

    def pending(self) -> int:
        """Bytes of a message not complete yet."""
        return len(self._buf)

    def feed(self, data: bytes) -> List[Event]:
        buf = self._buf
        buf += data
        events: List[Event] = []
        pos = 0
        end = len(buf)
        while end - pos >= HEADER.size:
            kind, length = HEADER.unpack_from(buf, pos)
            # Checked on the header alone: a wrong stream fails at once
            # instead of waiting for a payload that never comes.
            self._check(kind, length)
            if end - pos - HEADER.size < length:
                break
            start = pos + HEADER.size
            event = self._event(kind, bytes(buf[start:start + length]))
            pos = start + length
            self._offset += HEADER.size + length
            if event is not None:
                events.append(event)
        if pos:
            del buf[:pos]
        return events

    def _fail(self, why: str) -> None:
        raise ProtocolError("not the olvarn-audio protocol at byte %d of the stream: %s" % (self._offset, why))

    def _check(self, kind: int, length: int) -> None:
        if kind not in _NAMES:
            self._fail("message type 0x%02x is not one the daemon sends (is this the daemon's socket?)" % kind)
        if length > self._max_payload:
            self._fail("%s announces %d bytes, more than the %d the daemon ever sends" % (_name(kind), length, self._max_payload))
        fixed = _FIXED.get(kind)
        if fixed is not None and length != fixed:
            self._fail("%s carries %d bytes, not %d" % (_name(kind), length, fixed))
        if kind == AUDIO and length % 2:
            self._fail("AUDIO carries %d bytes, not whole 16-bit samples" % length)
        if self._utterance_next and kind != AUDIO:
            self._fail("VAD_END was followed by %s, not by the utterance" % _name(kind))

    def _event(self, kind: int, payload: bytes) -> Optional[Event]:
        if kind == AUDIO:
            if self._utterance_next:
                self._utterance_next = False
                return SpeechEnd(payload)
            return Frame(payload)
        if kind == AMPLITUDE:
            return Level(struct.unpack("<f", payload)[0])
        if kind == VAD_START:
            return SpeechStart()
        if kind == VAD_END:
            # The event is whole once its utterance has arrived.
            self._utterance_next = True
            return None
        if kind == PIPELINE_READY:
            return Ready()
        return Error(payload.decode("utf-8", errors="replace"))
