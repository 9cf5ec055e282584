"""Client for the olvarn-audio daemon: levels, cleaned frames, speech events
and whole utterances from its Unix socket. Standard library only; numpy is
imported only by as_numpy()."""

from .client import Client, default_socket_path
from .events import SAMPLE_RATE, Error, Event, Frame, Level, Ready, SpeechEnd, SpeechStart
from .protocol import ProtocolError
from .sync import SyncClient

__all__ = [
    "Client",
    "SyncClient",
    "ProtocolError",
    "Event",
    "Level",
    "Frame",
    "SpeechStart",
    "SpeechEnd",
    "Ready",
    "Error",
    "SAMPLE_RATE",
    "default_socket_path",
]
__version__ = "0.1.0"
