from __future__ import annotations

import asyncio
import collections
import itertools
import json
import os
import shutil
from dataclasses import dataclass
from typing import Any, AsyncIterator, Callable, Deque, Dict, List, Optional, Tuple

SAMPLE_RATE = 16000
MIC = 1
SYSTEM = 2

_BYTES_PER_SECOND = SAMPLE_RATE * 2
_STOPPED_PREFIXES = {MIC: "microphone stream stopped: ", SYSTEM: "system audio stream stopped: "}
# Events are short; a listing of many applications is the longest line there is.
_LINE_LIMIT = 4 * 1024 * 1024
# A crash prints its reason before the process ends; wait this long for the end before
# calling a bad line or frame a protocol fault.
_DEATH_GRACE = 0.5

Event = Dict[str, Any]


class TavloError(Exception):
    """Base of every error this client raises for the process or its protocol."""


class FatalError(TavloError):
    """The process reported `fatal`; `detail` is its text, `errors` the `error` details of
    a failed start (why each source did not run)."""

    def __init__(self, detail: str, errors: Optional[List[str]] = None) -> None:
        super().__init__(detail)
        self.detail = detail
        self.errors = errors or []


class HelperDied(TavloError):
    """The process ended without being asked to."""

    def __init__(self, returncode: Optional[int], stderr_tail: List[str]) -> None:
        message = f"TavloDodurod ended with status {returncode}"
        if stderr_tail:
            message += "; last stderr lines: " + " | ".join(stderr_tail[-5:])
        super().__init__(message)
        self.returncode = returncode
        self.stderr_tail = stderr_tail


class ProtocolError(TavloError):
    """The frame stream is out of step, or an event line is not an event."""


# asyncio.TimeoutError is its own class before Python 3.11; be caught as either.
_TIMEOUT_BASES = (
    (TimeoutError,)
    if asyncio.TimeoutError is TimeoutError
    else (TimeoutError, asyncio.TimeoutError)
)


class HelperTimeout(TavloError, *_TIMEOUT_BASES):  # type: ignore[misc]
    """A deadline passed: the process did not answer, or a channel brought nothing."""


@dataclass(frozen=True)
class Device:
    uid: str
    name: str
    is_default: bool


@dataclass(frozen=True)
class AudioSource:
    bundle_id: str
    name: str
    has_audio: bool


def percent_encode(value: str) -> str:
    """Encodes a value of `start` so that the process reads it back whole."""
    out = []
    for byte in value.encode("utf-8"):
        if byte <= 0x20 or byte >= 0x7F or byte in b"%=":
            out.append("%%%02X" % byte)
        else:
            out.append(chr(byte))
    return "".join(out)


def start_command(mic: Optional[str] = None, app: Optional[str] = None) -> str:
    line = "start"
    if mic:
        line += " mic=" + percent_encode(mic)
    if app:
        line += " app=" + percent_encode(app)
    return line


class _Answer:
    """The event(s) that answer one command; `offer` takes those that belong to it."""

    def __init__(self, accept: Callable[[Event], bool], convert: Callable[[Event], Any]) -> None:
        self.future: asyncio.Future = asyncio.get_running_loop().create_future()
        self._accept = accept
        self._convert = convert

    def offer(self, event: Event) -> bool:
        if self.future.done() or not self._accept(event):
            return False
        try:
            self.future.set_result(self._convert(event))
        except (KeyError, TypeError, AttributeError) as error:
            self.future.set_exception(ProtocolError(f"malformed {event.get('event')} event: {error}"))
        return True


def _answer(kind: str, convert: Callable[[Event], Any] = lambda event: event) -> _Answer:
    return _Answer(lambda event: event.get("event") == kind, convert)


def _ready(detail: str) -> _Answer:
    return _Answer(
        lambda event: event.get("event") == "ready" and event.get("detail") == detail,
        lambda event: None,
    )


class _StartAnswer(_Answer):
    """The source failures of a `start`, then `ready` or `fatal`."""

    def __init__(self, capture: Capture) -> None:
        super().__init__(lambda event: True, lambda event: event)
        self._capture = capture
        self.errors: List[str] = []

    def offer(self, event: Event) -> bool:
        if self.future.done():
            return False
        kind, detail = event.get("event"), event.get("detail")
        if kind == "error" and isinstance(detail, str):
            self.errors.append(detail)
        elif kind == "ready" and isinstance(detail, str) and detail.startswith("capturing "):
            self._capture._begin(detail, self.errors)
            self.future.set_result(None)
        elif kind == "ready" and detail == "already capturing":
            self.future.set_exception(ProtocolError("TavloDodurod was capturing already"))
        elif kind == "fatal" and isinstance(detail, str) and detail.startswith("start failed"):
            self.future.set_exception(FatalError(detail, self.errors))
        else:
            return False
        return True


class _Channel:
    def __init__(self, limit: int) -> None:
        self.chunks: Deque[Tuple[int, bytes]] = collections.deque()
        self.size = 0
        self.limit = limit
        self.dropped = 0
        self.ended = False

    def push(self, sequence: int, data: bytes) -> None:
        if self.ended:
            return
        if self.size + len(data) > self.limit:
            self.dropped += len(data)
            return
        self.chunks.append((sequence, data))
        self.size += len(data)

    def pop(self) -> bytes:
        _, data = self.chunks.popleft()
        self.size -= len(data)
        return data


_END = object()


class _Iterator:
    def __init__(self, next_item: Callable[[], Any]) -> None:
        self._next_item = next_item

    def __aiter__(self) -> _Iterator:
        return self

    async def __anext__(self) -> Any:
        item = await self._next_item()
        if item is _END:
            raise StopAsyncIteration
        return item


class Capture:
    """One capture run: `async with helper.capture(...) as capture`.

    Audio is read from `capture.mic` and `capture.system` (bytes, 16 kHz mono s16le), or
    from `capture.frames()` as (channel, bytes) in arrival order; use one way or the other.
    Each channel keeps up to `buffer_seconds` of unread audio; beyond that new chunks are
    dropped and counted in `dropped` (bytes per channel), so a channel nobody reads never
    holds up the other one or the process. A chunk wait longer than `frame_timeout` raises
    HelperTimeout.

    When the process reports that a stream stopped by itself, that channel's iterator ends
    after its buffered audio, the other goes on, and the event comes through `events` as
    every other event of the run does. To get the source back, leave the block and start a
    new capture.
    """

    def __init__(
        self,
        helper: Helper,
        mic: Optional[str],
        app: Optional[str],
        timeout: float,
        frame_timeout: float,
        buffer_seconds: float,
    ) -> None:
        self.mic_uid = mic
        self.app_id = app
        #: The `ready` detail of the start, e.g. "capturing mic=true system=true".
        self.detail: Optional[str] = None
        self.mic_running = False
        self.system_running = False
        #: The `error` details the start reported (fallbacks, failed sources).
        self.start_errors: List[str] = []
        #: Channel -> the `… stream stopped: …` detail, for channels that stopped by themselves.
        self.stream_stopped: Dict[int, str] = {}
        self._helper = helper
        self._timeout = timeout
        self._frame_timeout = frame_timeout
        limit = max(2, int(buffer_seconds * _BYTES_PER_SECOND))
        self._channels = {MIC: _Channel(limit), SYSTEM: _Channel(limit)}
        self._events: Deque[Event] = collections.deque()
        self._sequence = itertools.count()
        self._changed = asyncio.Event()
        self._running = False
        self._over = False
        self._failure: Optional[BaseException] = None

    async def __aenter__(self) -> Capture:
        await self._helper._start_capture(self)
        return self

    async def __aexit__(self, *exc_info: Any) -> None:
        await self.stop()

    @property
    def dropped(self) -> Dict[int, int]:
        return {channel: buffer.dropped for channel, buffer in self._channels.items()}

    @property
    def mic(self) -> AsyncIterator[bytes]:
        return _Iterator(lambda: self._next(lambda: self._pick((MIC,)), self._frame_timeout))

    @property
    def system(self) -> AsyncIterator[bytes]:
        return _Iterator(lambda: self._next(lambda: self._pick((SYSTEM,)), self._frame_timeout))

    def frames(self) -> AsyncIterator[Tuple[int, bytes]]:
        return _Iterator(
            lambda: self._next(lambda: self._pick((MIC, SYSTEM), tagged=True), self._frame_timeout)
        )

    @property
    def events(self) -> AsyncIterator[Event]:
        """Every event of the run, as parsed JSON; ends when the run is over."""
        return _Iterator(lambda: self._next(self._pick_event, None))

    async def next_event(self, timeout: Optional[float] = None) -> Optional[Event]:
        """The next event of the run, None once the run is over."""
        item = await self._next(self._pick_event, self._timeout if timeout is None else timeout)
        return None if item is _END else item

    async def stop(self) -> None:
        """Sends `stop` and waits for `stopped`, reading audio meanwhile; idempotent.

        Raises only for a failure of the stop itself: one that ended the run before is raised
        by the iterators and the commands.
        """
        await self._helper._stop_capture(self)

    def _begin(self, detail: str, errors: List[str]) -> None:
        self.detail = detail
        self.start_errors = list(errors)
        self.mic_running = "mic=true" in detail
        self.system_running = "system=true" in detail
        self._channels[MIC].ended = not self.mic_running
        self._channels[SYSTEM].ended = not self.system_running
        self._running = True
        self._changed.set()

    def _finish(self) -> None:
        self._running = False
        self._over = True
        for channel in self._channels.values():
            channel.ended = True
        self._changed.set()

    def _fail(self, failure: BaseException) -> None:
        self._failure = failure
        self._changed.set()

    def _push(self, channel: int, data: bytes) -> None:
        self._channels[channel].push(next(self._sequence), data)
        self._changed.set()

    def _on_event(self, event: Event) -> None:
        if self._over:
            return
        detail = event.get("detail")
        if event.get("event") == "error" and isinstance(detail, str):
            for channel, prefix in _STOPPED_PREFIXES.items():
                if detail.startswith(prefix):
                    self.stream_stopped[channel] = detail
                    self._channels[channel].ended = True
        self._events.append(event)
        self._changed.set()

    def _pick(self, channels: Tuple[int, ...], tagged: bool = False) -> Any:
        waiting = [c for c in channels if self._channels[c].chunks]
        if waiting:
            channel = min(waiting, key=lambda c: self._channels[c].chunks[0][0])
            data = self._channels[channel].pop()
            return (channel, data) if tagged else data
        if all(self._channels[c].ended for c in channels):
            return _END
        return None

    def _pick_event(self) -> Any:
        if self._events:
            return self._events.popleft()
        return _END if self._over else None

    async def _next(self, pick: Callable[[], Any], timeout: Optional[float]) -> Any:
        loop = asyncio.get_running_loop()
        deadline = None if timeout is None else loop.time() + timeout
        while True:
            item = pick()
            if item is not None:
                return item
            if self._failure is not None:
                raise self._failure
            remaining = None if deadline is None else deadline - loop.time()
            if remaining is not None and remaining <= 0:
                raise HelperTimeout(f"nothing from TavloDodurod within {timeout} s")
            self._changed.clear()
            try:
                await asyncio.wait_for(self._changed.wait(), remaining)
            except asyncio.TimeoutError:
                pass


class _Starting:
    """`Helper.start(...)`: use with `async with`, or await it and call `close()` yourself."""

    def __init__(self, launch: Callable[[], Any]) -> None:
        self._launch = launch
        self._helper: Optional[Helper] = None

    def __await__(self) -> Any:
        return self._launch().__await__()

    async def __aenter__(self) -> Helper:
        self._helper = await self._launch()
        return self._helper

    async def __aexit__(self, *exc_info: Any) -> None:
        assert self._helper is not None
        await self._helper.close()


class Helper:
    """A running TavloDodurod process.

    Both of its output pipes are read all the time by tasks of this object, also while a
    command waits and during `stop`; frames that arrive outside a capture are dropped.
    Every wait has a deadline (`timeout` arguments, in seconds). A command that gets no answer
    in time, a `fatal` outside `start`, a process that ends by itself and a broken stream end
    the session: the error is raised by the wait in progress and by every later call.
    Events outside a capture that answer no command are dropped.
    """

    def __init__(self, process: asyncio.subprocess.Process, timeout: float) -> None:
        self._process = process
        self._timeout = timeout
        self._lock = asyncio.Lock()
        # Taken by the reader from the first line on.
        self._pending: Optional[_Answer] = _ready("idle")
        self._capture: Optional[Capture] = None
        self._failure: Optional[TavloError] = None
        self._closing = False
        self._fault_seen: Optional[TavloError] = None
        self._stderr_tail: Deque[str] = collections.deque(maxlen=20)
        loop = asyncio.get_running_loop()
        self._exit_code: asyncio.Future = loop.create_future()
        self._events_task = loop.create_task(self._read_events())
        self._frames_task = loop.create_task(self._read_frames())
        self._exit_task = loop.create_task(self._watch_exit())

    @classmethod
    def start(
        cls,
        path: Optional[str] = None,
        env: Optional[Dict[str, str]] = None,
        *,
        timeout: float = 10.0,
        ready_timeout: float = 5.0,
    ) -> _Starting:
        """Starts the process and waits for `ready` `idle`.

        `path` defaults to $TAVLO_HELPER, then `TavloDodurod` on PATH; `env` is the whole
        environment of the process (default: this one's). `timeout` is the default deadline
        of every later command.
        """

        async def launch() -> Helper:
            program = path or os.environ.get("TAVLO_HELPER") or shutil.which("TavloDodurod")
            if not program:
                raise FileNotFoundError("TavloDodurod: not on PATH and TAVLO_HELPER is not set")
            # Its own session, so that Ctrl-C in a terminal reaches us only and we can
            # stop and quit it in order.
            process = await asyncio.create_subprocess_exec(
                program,
                stdin=asyncio.subprocess.PIPE,
                stdout=asyncio.subprocess.PIPE,
                stderr=asyncio.subprocess.PIPE,
                env=env,
                start_new_session=True,
                limit=_LINE_LIMIT,
            )
            helper = cls(process, timeout)
            try:
                async with helper._lock:
                    await helper._await_answer(helper._pending, None, ready_timeout, "ready idle")
            except BaseException:
                await helper.close()
                raise
            return helper

        return _Starting(launch)

    @property
    def pid(self) -> int:
        return self._process.pid

    @property
    def returncode(self) -> Optional[int]:
        return self._process.returncode

    @property
    def failure(self) -> Optional[TavloError]:
        """What ended the session, if anything did."""
        return self._failure

    async def devices(self, timeout: Optional[float] = None) -> List[Device]:
        def convert(event: Event) -> List[Device]:
            return [Device(d["uid"], d["name"], bool(d["isDefault"])) for d in event["devices"]]

        return await self._command("devices", _answer("devices", convert), timeout)

    async def audio_sources(self, timeout: Optional[float] = None) -> List[AudioSource]:
        def convert(event: Event) -> List[AudioSource]:
            return [
                AudioSource(s["bundleId"], s["name"], bool(s["hasAudio"]))
                for s in event["sources"]
            ]

        return await self._command("audiosources", _answer("audiosources", convert), timeout)

    async def check_screen(self, timeout: Optional[float] = None) -> bool:
        """Whether screen-recording access is granted (always on Linux)."""
        answer = _answer("screenpermissioncheck", lambda event: bool(event["granted"]))
        return await self._command("checkscreen", answer, timeout)

    def capture(
        self,
        mic: Optional[str] = None,
        app: Optional[str] = None,
        *,
        timeout: Optional[float] = None,
        frame_timeout: float = 5.0,
        buffer_seconds: float = 8.0,
    ) -> Capture:
        """A capture of the microphone `mic` (a device UID; default input when None) and the
        system audio (of the application `app`, a bundle ID; all of it when None).

        Entering raises FatalError when neither source can run; the process goes on.
        """
        return Capture(
            self, mic, app, self._timeout if timeout is None else timeout, frame_timeout,
            buffer_seconds,
        )

    async def close(self, timeout: Optional[float] = None) -> Optional[int]:
        """Stops a capture, sends `quit` and waits for the process to end, killing it when it
        does not in time; returns its exit status. Never raises for an earlier failure."""
        timeout = self._timeout if timeout is None else timeout
        self._closing = True
        try:
            if self._capture is not None and self._failure is None:
                try:
                    await self._capture.stop()
                except TavloError:
                    pass
            if self._process.returncode is None:
                try:
                    self._process.stdin.write(b"quit\n")
                    self._process.stdin.close()
                except (BrokenPipeError, ConnectionResetError):
                    pass
                if self._failure is not None:
                    timeout = min(timeout, 2.0)
                try:
                    await asyncio.wait_for(asyncio.shield(self._exit_code), timeout)
                except asyncio.TimeoutError:
                    pass
        finally:
            if self._process.returncode is None:
                try:
                    self._process.kill()
                except ProcessLookupError:
                    pass
            # Killed, it ends at once; asyncio reaps it whatever happens to this task.
            await asyncio.shield(self._exit_task)
            for task in (self._events_task, self._frames_task):
                task.cancel()
        return self._process.returncode

    async def __aenter__(self) -> Helper:
        return self

    async def __aexit__(self, *exc_info: Any) -> None:
        await self.close()

    # Commands

    async def _command(self, line: str, answer: _Answer, timeout: Optional[float]) -> Any:
        async with self._lock:
            return await self._await_answer(
                answer, line, self._timeout if timeout is None else timeout, line
            )

    async def _await_answer(
        self, answer: _Answer, line: Optional[str], timeout: float, what: str
    ) -> Any:
        if self._failure is not None:
            raise self._failure
        self._pending = answer
        try:
            if line is not None:
                await self._send(line, timeout)
            try:
                return await asyncio.wait_for(asyncio.shield(answer.future), timeout)
            except asyncio.TimeoutError:
                # A late answer would be taken for the next command's: the session is over.
                self._fail(HelperTimeout(f"no answer to {what!r} within {timeout} s"))
                raise self._failure from None
        finally:
            self._pending = None
            if not answer.future.done():
                answer.future.cancel()
            elif not answer.future.cancelled():
                answer.future.exception()  # raised above, or superseded by the failure

    async def _send(self, line: str, timeout: float) -> None:
        try:
            self._process.stdin.write(line.encode("utf-8") + b"\n")
            await asyncio.wait_for(self._process.stdin.drain(), timeout)
        except (BrokenPipeError, ConnectionResetError):
            await asyncio.wait({self._exit_task}, timeout=_DEATH_GRACE + 1.0)
            self._fail(HelperDied(self._process.returncode, list(self._stderr_tail)))
            raise self._failure from None
        except asyncio.TimeoutError:
            self._fail(HelperTimeout(f"TavloDodurod took no input for {timeout} s"))
            raise self._failure from None

    async def _start_capture(self, capture: Capture) -> None:
        if self._capture is not None:
            raise RuntimeError("one capture at a time: stop the running one first")
        # Frames of the new run may come before its answer on the other pipe.
        self._capture = capture
        starting = asyncio.ensure_future(self._send_start(capture))
        try:
            await asyncio.shield(starting)
        except asyncio.CancelledError:
            # The process carries the start out all the same: take its answer, then undo it.
            try:
                await starting
            except (TavloError, asyncio.CancelledError):
                pass
            if capture._running:
                try:
                    await self._stop_capture(capture)
                except TavloError:
                    pass
            raise

    async def _send_start(self, capture: Capture) -> None:
        async with self._lock:
            try:
                await self._await_answer(
                    _StartAnswer(capture),
                    start_command(capture.mic_uid, capture.app_id),
                    capture._timeout,
                    "start",
                )
            except BaseException:
                if self._capture is capture:
                    self._capture = None
                capture._finish()
                raise

    async def _stop_capture(self, capture: Capture) -> None:
        if not capture._running:
            return
        capture._running = False
        try:
            if self._failure is None:
                await self._command("stop", _ready("stopped"), capture._timeout)
        except TavloError:
            if not self._closing:
                raise
        finally:
            if self._capture is capture:
                self._capture = None
            capture._finish()

    # Reading

    def _fail(self, failure: TavloError) -> None:
        if self._failure is None:
            self._failure = failure
        if self._pending is not None and not self._pending.future.done():
            self._pending.future.set_exception(self._failure)
        if self._capture is not None:
            self._capture._fail(self._failure)

    def _fault(self, fault: TavloError) -> None:
        """Fails the session with `fault` once the process has had time to end; when it ends,
        the end is reported instead (see `_watch_exit`)."""
        if self._failure is not None or self._closing or self._fault_seen is not None:
            return
        self._fault_seen = fault

        def report() -> None:
            if not self._exit_code.done():
                self._fail(fault)

        asyncio.get_running_loop().call_later(_DEATH_GRACE, report)

    def _on_event(self, event: Event) -> None:
        if self._pending is not None and self._pending.offer(event):
            return
        if event.get("event") == "fatal":
            # The process ends after it; its last frames come first.
            self._fault(FatalError(str(event.get("detail", ""))))
        elif self._capture is not None:
            self._capture._on_event(event)

    async def _read_events(self) -> None:
        stream = self._process.stderr
        while True:
            try:
                line = await stream.readline()
            except ValueError:
                self._fault(ProtocolError(f"an event line longer than {_LINE_LIMIT} bytes"))
                continue
            if not line:
                return
            text = line.decode("utf-8", "replace").rstrip("\n")
            self._stderr_tail.append(text)
            try:
                event = json.loads(text)
            except ValueError:
                event = None
            if not isinstance(event, dict) or not isinstance(event.get("event"), str):
                self._fault(ProtocolError(f"not an event: {text[:200]!r}"))
                continue
            self._on_event(event)

    async def _read_frames(self) -> None:
        stream = self._process.stdout
        buffer = bytearray()
        broken = False
        while True:
            data = await stream.read(1 << 16)
            if not data:
                break
            if broken:
                continue  # keep the pipe drained until the process ends
            buffer += data
            at = 0
            while len(buffer) - at >= 5:
                channel = buffer[at]
                length = int.from_bytes(buffer[at + 1 : at + 5], "little")
                if channel not in (MIC, SYSTEM) or length == 0 or length % 2:
                    broken = True
                    break
                if len(buffer) - at - 5 < length:
                    break
                if self._capture is not None:
                    self._capture._push(channel, bytes(buffer[at + 5 : at + 5 + length]))
                at += 5 + length
            if broken:
                buffer.clear()
                self._fault(
                    ProtocolError(f"frame stream out of step: channel {channel}, length {length}")
                )
            else:
                del buffer[:at]
        if buffer:
            self._fault(ProtocolError("the frame stream ended inside a frame"))

    async def _watch_exit(self) -> None:
        code = await self._process.wait()
        self._exit_code.set_result(code)
        # Its last events and frames come before the news of its end.
        await asyncio.wait({self._events_task, self._frames_task}, timeout=1.0)
        # While closing, only a command still waiting (the last stop) learns of it.
        if not self._closing or self._pending is not None:
            fatal = self._fault_seen if isinstance(self._fault_seen, FatalError) else None
            self._fail(fatal or HelperDied(code, list(self._stderr_tail)))
