"""The asyncio client for plain synchronous code: its own event loop, run
while the caller waits for the next event."""

from __future__ import annotations

import asyncio
from typing import Any, Iterator

from .client import Client
from .events import Event


class SyncClient:
    """with SyncClient() as client:
        for event in client.events():
            ...

    Takes the same arguments as Client. capture_on()/capture_off() may be
    called between events (from the same thread)."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        self._loop = asyncio.new_event_loop()
        self._client = Client(*args, **kwargs)

    def __enter__(self) -> "SyncClient":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    @property
    def path(self) -> str:
        return self._client.path

    def events(self) -> Iterator[Event]:
        stream = self._client.events()
        try:
            while True:
                step = asyncio.ensure_future(stream.__anext__(), loop=self._loop)
                try:
                    event = self._loop.run_until_complete(step)
                except StopAsyncIteration:
                    return
                except BaseException:
                    # Ctrl-C (or any error) while waiting: the step is still
                    # pending inside the generator, which cannot be closed
                    # until the step has been cancelled and has finished.
                    if not step.done() and not self._loop.is_closed():
                        step.cancel()
                        try:
                            self._loop.run_until_complete(step)
                        except BaseException:
                            pass
                    raise
                yield event
        finally:
            if not self._loop.is_closed():
                self._loop.run_until_complete(stream.aclose())

    def capture_on(self) -> None:
        self._loop.run_until_complete(self._client.capture_on())

    def capture_off(self) -> None:
        self._loop.run_until_complete(self._client.capture_off())

    def close(self) -> None:
        if self._loop.is_closed():
            return
        self._loop.run_until_complete(self._client.close())
        self._loop.close()
