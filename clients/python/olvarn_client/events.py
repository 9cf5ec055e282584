"""What the daemon sends, one class per kind of event."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Union

SAMPLE_RATE = 16000


def _as_numpy(data: bytes) -> Any:
    # Imported here so that the client needs nothing beyond the standard library.
    try:
        import numpy
    except ImportError as e:
        raise ImportError(
            "as_numpy() needs numpy (pip install numpy, or apt install python3-numpy); "
            "the samples are also available as bytes without it"
        ) from e
    return numpy.frombuffer(data, dtype="<i2")


@dataclass(frozen=True)
class Level:
    """Every 10 ms: the RMS of the processed frame, full scale 1.0."""

    value: float


@dataclass(frozen=True)
class Frame:
    """A processed 10 ms frame while capture is on: 16 kHz mono signed 16-bit
    little-endian samples (320 bytes)."""

    samples: bytes

    def as_numpy(self) -> Any:
        """The samples as a read-only numpy int16 array (needs numpy)."""
        return _as_numpy(self.samples)


@dataclass(frozen=True)
class SpeechStart:
    """The detector heard speech start. An utterance shorter than the
    daemon's minimum is dropped without an end: a second start may follow."""


@dataclass(frozen=True)
class SpeechEnd:
    """The utterance ended; `utterance` is all of it, pre-roll included, in the
    frames' format. The daemon switches capture off after it (the client
    switches it back on unless told not to)."""

    utterance: bytes

    @property
    def seconds(self) -> float:
        return len(self.utterance) / (2 * SAMPLE_RATE)

    def as_numpy(self) -> Any:
        """The utterance as a read-only numpy int16 array (needs numpy)."""
        return _as_numpy(self.utterance)


@dataclass(frozen=True)
class Ready:
    """The pipeline has started (sent once, to the client connected then)."""


@dataclass(frozen=True)
class Error:
    """The daemon's pipeline failed (a stream, the audio server); levels stop."""

    message: str


Event = Union[Level, Frame, SpeechStart, SpeechEnd, Ready, Error]
