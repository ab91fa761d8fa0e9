from __future__ import annotations

import array
import asyncio
import collections
import json
import os
import shutil
import sys
import time
from dataclasses import dataclass
from types import TracebackType
from typing import (
    Any,
    AsyncIterator,
    Awaitable,
    Callable,
    Deque,
    Dict,
    Generator,
    Generic,
    List,
    Literal,
    Optional,
    Tuple,
    Type,
    TypeVar,
    Union,
)

from ._errors import (
    AlreadyCapturing,
    FatalError,
    HelperDied,
    HelperNotFound,
    HelperTimeout,
    ProtocolError,
    TavloError,
    UsageError,
)
from ._events import (
    CHANNELS,
    MIC,
    SYSTEM,
    Channel,
    Dropped,
    Event,
    Restarted,
    StreamStopped,
    channel_of,
    parse_event,
)

SAMPLE_RATE = 16000

Policy = Literal["backpressure", "drop"]
POLICIES: Tuple[Policy, Policy] = ("backpressure", "drop")

# Events are short; a listing of many applications is the longest line there is.
_LINE_LIMIT = 4 * 1024 * 1024
# A crash prints its reason before the process ends; wait this long for the end before
# calling a bad line or frame a protocol fault.
_DEATH_GRACE = 0.5
# Never two starts of a restart closer than this: a server that is away is not hammered.
_RESTART_PERIOD = 2.0
# A restart that brings back fewer channels than the capture began with (a server still coming
# up) is tried again this many times, then the capture goes on with what it has.
_PARTIAL_RETRIES = 3

_Json = Dict[str, Any]
_T = TypeVar("_T")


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


@dataclass(frozen=True)
class Chunk:
    """Audio of one channel: `samples` (16 kHz mono) begin at sample `index` of the time line,
    which counts from the moment of `capturing` (`Capture.capturing_at`)."""

    channel: Channel
    index: int
    samples: "array.array[int]"

    @property
    def end(self) -> int:
        """The index just past this chunk: the next chunk's index when nothing is missing."""
        return self.index + len(self.samples)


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


def _samples(payload: bytes) -> "array.array[int]":
    samples = array.array("h")
    samples.frombytes(payload)
    if sys.byteorder == "big":
        samples.byteswap()
    return samples


class _Answer:
    """The event(s) that answer one command; `offer` takes those that belong to it."""

    def __init__(self, accept: Callable[[_Json], bool], convert: Callable[[_Json], Any]) -> None:
        self.future: asyncio.Future[Any] = asyncio.get_running_loop().create_future()
        self._accept = accept
        self._convert = convert

    def offer(self, event: _Json) -> bool:
        if self.future.done() or not self._accept(event):
            return False
        try:
            self.future.set_result(self._convert(event))
        except (KeyError, TypeError, AttributeError) as error:
            self.future.set_exception(ProtocolError(f"malformed {event.get('event')} event: {error}"))
        return True


def _answer(kind: str, convert: Callable[[_Json], Any] = lambda event: event) -> _Answer:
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

    def offer(self, event: _Json) -> bool:
        if self.future.done():
            return False
        kind, detail = event.get("event"), event.get("detail")
        if kind == "error" and isinstance(detail, str):
            self.errors.append(detail)
        elif kind == "ready" and isinstance(detail, str) and detail.startswith("capturing "):
            self._capture._begin(detail, self.errors, time.monotonic())
            self.future.set_result(None)
        elif kind == "ready" and detail == "already capturing":
            self.future.set_exception(ProtocolError("TavloDodurod was capturing already"))
        elif kind == "fatal" and isinstance(detail, str) and detail.startswith("start failed"):
            self.future.set_exception(FatalError(detail, self.errors))
        else:
            return False
        return True


class _Channel:
    """One channel's unread chunks and its place on the time line."""

    def __init__(self, name: Channel, limit: int) -> None:
        self.name = name
        self.chunks: Deque[Tuple[int, Chunk]] = collections.deque()
        self.size = 0  # samples waiting
        self.limit = limit
        self.next_index = 0
        self.dropped = 0
        self.gap: Optional[Tuple[int, int]] = None  # a span being dropped: (index, samples)
        self.ended = False
        self.running = False

    @property
    def full(self) -> bool:
        return self.size >= self.limit

    @property
    def holding(self) -> bool:
        """Full while more may come: an ended channel's leftovers hold nothing up."""
        return self.full and not self.ended


_END: Any = object()


class _Iterator(Generic[_T]):
    def __init__(self, next_item: Callable[[], Awaitable[Any]]) -> None:
        self._next_item = next_item

    def __aiter__(self) -> _Iterator[_T]:
        return self

    async def __anext__(self) -> _T:
        item = await self._next_item()
        if item is _END:
            raise StopAsyncIteration
        result: _T = item
        return result


class Capture:
    """One capture: `async with helper.capture(...) as capture`. See `Helper.capture`."""

    def __init__(
        self,
        helper: Helper,
        mic: Optional[str],
        app: Optional[str],
        *,
        policy: Policy,
        buffer_seconds: float,
        restart: bool,
        timeout: float,
        frame_timeout: Optional[float],
    ) -> None:
        if policy not in POLICIES:
            raise UsageError(f"policy must be one of {POLICIES}, not {policy!r}")
        if not buffer_seconds > 0:
            raise UsageError(f"buffer_seconds must be above 0, not {buffer_seconds!r}")
        self.mic_uid = mic
        self.app_id = app
        self.policy: Policy = policy
        self.restart = restart
        #: The `ready` detail of the start, e.g. "capturing mic=true system=true".
        self.detail: Optional[str] = None
        #: time.monotonic() when `capturing` arrived: sample n of either channel is this + n/16000 s.
        self.capturing_at: Optional[float] = None
        #: The `error` details the start reported (fallbacks, failed sources).
        self.start_errors: List[str] = []
        #: Channel -> the last `… stream stopped: …` detail of that channel.
        self.stream_stopped: Dict[Channel, str] = {}
        #: Restarts that brought the capture back.
        self.restarts = 0
        self._helper = helper
        self._timeout = timeout
        self._frame_timeout = frame_timeout
        limit = max(1, int(buffer_seconds * SAMPLE_RATE))
        self._channels: Dict[Channel, _Channel] = {c: _Channel(c, limit) for c in CHANNELS}
        self._events: Deque[Event] = collections.deque()
        self._sequence = 0
        self._changed = asyncio.Event()
        self._room = asyncio.Event()
        self._room.set()
        # starting -> running -> (restarting -> starting -> running)* -> over; stopping on leave
        self._phase = "starting"
        self._early: List[Tuple[Channel, "array.array[int]"]] = []
        self._leaving = False
        self._wake = asyncio.Event()
        self._recovery: Optional[asyncio.Task[None]] = None
        self._failure: Optional[BaseException] = None
        self._wanted: Tuple[Channel, ...] = ()  # the channels the first run brought
        self._partial_tries = 0

    async def __aenter__(self) -> Capture:
        await self._helper._start_capture(self)
        return self

    async def __aexit__(
        self,
        kind: Optional[Type[BaseException]],
        error: Optional[BaseException],
        trace: Optional[TracebackType],
    ) -> None:
        try:
            await self.stop()
        except TavloError:
            if kind is None:
                raise  # the block's own error goes first otherwise

    @property
    def mic_running(self) -> bool:
        return self._channels[MIC].running

    @property
    def system_running(self) -> bool:
        return self._channels[SYSTEM].running

    @property
    def active(self) -> bool:
        """The capture goes on: not left, and the session has not failed."""
        return self._phase != "over" and self._failure is None

    @property
    def dropped(self) -> Dict[Channel, int]:
        """Samples the drop policy left out, per channel."""
        return {name: channel.dropped for name, channel in self._channels.items()}

    @property
    def mic(self) -> AsyncIterator[Chunk]:
        return self._chunks((MIC,))

    @property
    def system(self) -> AsyncIterator[Chunk]:
        return self._chunks((SYSTEM,))

    def chunks(self) -> AsyncIterator[Chunk]:
        """Both channels in arrival order; use either this or `mic` and `system`."""
        return self._chunks(CHANNELS)

    @property
    def events(self) -> AsyncIterator[Event]:
        """Every event of the capture; ends when the capture is over."""
        return _Iterator(lambda: self._next(self._pick_event, None, "an event"))

    async def next_event(self, timeout: Optional[float] = None) -> Optional[Event]:
        """The next event; None when none came within `timeout` s, or the capture is over."""
        try:
            item = await self._next(self._pick_event, timeout, "an event")
        except _Quiet:
            return None
        return None if item is _END else item

    async def stop(self) -> None:
        """Ends the capture (`stop`, then `stopped`), reading audio meanwhile; idempotent.

        Raises only for a failure of the stop itself: one that ended the session before is
        raised by the iterators and the commands."""
        await self._helper._stop_capture(self)

    def _chunks(self, channels: Tuple[Channel, ...]) -> AsyncIterator[Chunk]:
        what = "audio on " + " or ".join(channels)
        return _Iterator(lambda: self._next(lambda: self._pick(channels), self._frame_timeout, what))

    # Called by the helper's readers and commands.

    def _begin(self, detail: str, errors: List[str], now: float) -> None:
        running = {MIC: "mic=true" in detail, SYSTEM: "system=true" in detail}
        self.detail = detail
        first = self.capturing_at is None
        if first:
            self.capturing_at = now
            self.start_errors = list(errors)
        assert self.capturing_at is not None
        # A restarted run starts at the moment its `capturing` arrived.
        at = 0 if first else round((now - self.capturing_at) * SAMPLE_RATE)
        if first:
            self._wanted = tuple(c for c in CHANNELS if running[c])
        missing = [c for c in self._wanted if not running[c]]
        # A channel missing from a restart waits for the next try, unless tries are used up.
        retry = (not first and bool(missing) and not self._leaving
                 and self._partial_tries < _PARTIAL_RETRIES)
        self._partial_tries = self._partial_tries + 1 if retry else 0
        silence: Dict[Channel, int] = {}
        for name, channel in self._channels.items():
            channel.running = running[name]
            if not running[name]:
                channel.ended = not (retry and name in missing)
                continue
            channel.ended = False
            silence[name] = max(0, at - channel.next_index)
            if silence[name]:
                self._silence(channel, silence[name])
        self._phase = "running"
        if not first:
            self.restarts += 1
            begins = max([at] + [c.next_index for c in self._channels.values() if c.running])
            self._queue_event(Restarted(
                "restarted", f"capture back at sample {begins}", {}, begins, silence,
                list(errors), running,
            ))
        early, self._early = self._early, []
        for name, samples in early:
            self._push(name, samples)
        if retry:
            self._recovery = asyncio.get_running_loop().create_task(
                self._recover(after=_RESTART_PERIOD))
        self._changed.set()

    def _finish(self) -> None:
        self._phase = "over"
        for channel in self._channels.values():
            self._close_gap(channel)
            channel.ended = True
        self._room.set()
        self._changed.set()

    def _fail(self, failure: BaseException) -> None:
        self._failure = failure
        self._wake.set()
        self._room.set()
        self._changed.set()

    def _on_frame(self, tag: int, payload: bytes) -> None:
        name = channel_of(tag)
        assert name is not None
        samples = _samples(payload)
        if self._phase == "starting":
            # Frames of a run may come before its answer on the other pipe.
            self._early.append((name, samples))
        else:
            self._push(name, samples)

    def _push(self, name: Channel, samples: "array.array[int]") -> None:
        channel = self._channels[name]
        index = channel.next_index
        channel.next_index += len(samples)
        if channel.full and self.policy == "drop" and self._phase == "running":
            channel.dropped += len(samples)
            start, length = channel.gap or (index, 0)
            channel.gap = (start, length + len(samples))
            return
        self._close_gap(channel)
        channel.chunks.append((self._sequence, Chunk(name, index, samples)))
        self._sequence += 1
        channel.size += len(samples)
        if channel.full and self.policy == "backpressure" and self._phase == "running":
            self._room.clear()
        self._changed.set()

    def _silence(self, channel: _Channel, count: int) -> None:
        while count > 0:
            part = min(count, SAMPLE_RATE)
            self._push(channel.name, array.array("h", bytes(2 * part)))
            count -= part

    def _close_gap(self, channel: _Channel) -> None:
        if channel.gap is not None:
            index, samples = channel.gap
            channel.gap = None
            detail = f"{channel.name}: {samples} samples dropped at {index}"
            self._queue_event(Dropped("dropped", detail, {}, channel.name, index, samples))

    def _queue_event(self, event: Event) -> None:
        self._events.append(event)
        self._changed.set()

    def _on_event(self, fields: _Json) -> None:
        if self._phase == "over":
            return
        event = parse_event(fields)
        if isinstance(event, StreamStopped):
            self.stream_stopped[event.channel] = event.detail
            if self.restart and not self._leaving:
                if self._phase == "running":
                    self._phase = "restarting"
                    self._room.set()
                    self._recovery = asyncio.get_running_loop().create_task(self._recover())
            else:
                self._channels[event.channel].ended = True
                self._check_room()
        self._queue_event(event)

    async def _nap(self, seconds: float) -> None:
        """Waits seconds, or until leaving or a failure wakes the capture."""
        self._wake.clear()
        try:
            await asyncio.wait_for(self._wake.wait(), seconds)
        except asyncio.TimeoutError:
            pass

    async def _recover(self, after: float = 0) -> None:
        """Stop, then start with the same arguments every 2 s until it runs or we leave;
        `after` s from now, for a run that goes on without a channel meanwhile."""
        helper = self._helper
        loop = asyncio.get_running_loop()
        if after > 0:
            await self._nap(after)
            # Left meanwhile, or a stopped stream began a recovery of its own.
            if (self._leaving or self._phase != "running"
                    or self._recovery is not asyncio.current_task()):
                return
            self._phase = "restarting"
            self._room.set()
        try:
            await helper._command("stop", _ready("stopped"), self._timeout)
            while not self._leaving:
                delay = helper._last_start + _RESTART_PERIOD - loop.time()
                if delay > 0:
                    await self._nap(delay)
                    continue
                self._phase = "starting"
                try:
                    await helper._send_start(self)
                    return
                except FatalError as failure:
                    if not failure.detail.startswith("start failed"):
                        raise
                    self._phase = "restarting"
        except TavloError:
            pass  # the session failed: the helper tells the capture
        finally:
            if self._phase != "running":
                self._phase = "restarting"

    def _release(self, name: Channel) -> None:
        channel = self._channels[name]
        _, chunk = channel.chunks.popleft()
        channel.size -= len(chunk.samples)
        self._check_room()

    def _check_room(self) -> None:
        if not any(c.holding for c in self._channels.values()):
            self._room.set()

    def _pick(self, channels: Tuple[Channel, ...]) -> Any:
        waiting = [c for c in channels if self._channels[c].chunks]
        if waiting:
            name = min(waiting, key=lambda c: self._channels[c].chunks[0][0])
            chunk = self._channels[name].chunks[0][1]
            self._release(name)
            return chunk
        if all(self._channels[c].ended for c in channels):
            return _END
        return None

    def _pick_event(self) -> Any:
        if self._events:
            return self._events.popleft()
        return _END if self._phase == "over" else None

    def _waiting_for_audio(self) -> bool:
        return self._phase in ("running", "stopping")

    async def _next(
        self, pick: Callable[[], Any], timeout: Optional[float], what: str
    ) -> Any:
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
                if what == "an event":
                    raise _Quiet()
                if self._waiting_for_audio():
                    raise HelperTimeout(f"no {what} from TavloDodurod within {timeout} s")
                # A restart under way brings no audio: wait for it without a deadline.
                deadline = remaining = None
            self._changed.clear()
            try:
                await asyncio.wait_for(self._changed.wait(), remaining)
            except asyncio.TimeoutError:
                pass


class _Quiet(Exception):
    """No event within the caller's timeout: not a fault."""


class _Starting:
    """`Helper.start(...)`: use with `async with`, or await it and call `close()` yourself."""

    def __init__(self, launch: Callable[[], Awaitable[Helper]]) -> None:
        self._launch = launch
        self._helper: Optional[Helper] = None

    def __await__(self) -> Generator[Any, None, Helper]:
        return self._launch().__await__()

    async def __aenter__(self) -> Helper:
        self._helper = await self._launch()
        return self._helper

    async def __aexit__(
        self,
        kind: Optional[Type[BaseException]],
        error: Optional[BaseException],
        trace: Optional[TracebackType],
    ) -> None:
        assert self._helper is not None
        await self._helper.close()


class Helper:
    """A running TavloDodurod process; see the README for what it does for you."""

    def __init__(self, process: asyncio.subprocess.Process, timeout: float) -> None:
        self._process = process
        assert process.stdin and process.stdout and process.stderr
        self._stdin = process.stdin
        self._timeout = timeout
        self._lock = asyncio.Lock()
        # Taken by the reader from the first line on.
        self._idle = _ready("idle")
        self._pending: Optional[_Answer] = self._idle
        self._capture: Optional[Capture] = None
        self._failure: Optional[TavloError] = None
        self._closing = False
        self._fault_seen: Optional[TavloError] = None
        self._stderr_tail: Deque[str] = collections.deque(maxlen=20)
        loop = asyncio.get_running_loop()
        self._last_start = loop.time()
        self._exit_code: asyncio.Future[int] = loop.create_future()
        self._events_task = loop.create_task(self._read_events(process.stderr))
        self._frames_task = loop.create_task(self._read_frames(process.stdout))
        self._exit_task = loop.create_task(self._watch_exit())

    @classmethod
    def start(
        cls,
        path: Optional[str] = None,
        env: Optional[Dict[str, str]] = None,
        *,
        timeout: float = 6.0,
        ready_timeout: float = 5.0,
    ) -> _Starting:
        """Starts the process and waits for `ready` `idle`.

        `path` defaults to $TAVLO_HELPER, then `TavloDodurod` on PATH; `env` is the whole
        environment of the process (default: this one's). `timeout` is the deadline of every
        later command: the process answers each within 6 s."""

        async def launch() -> Helper:
            program = path or os.environ.get("TAVLO_HELPER") or shutil.which("TavloDodurod")
            if not program:
                raise HelperNotFound("TavloDodurod: not on PATH and TAVLO_HELPER is not set")
            try:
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
            except OSError as error:
                raise HelperNotFound(f"cannot run {program}: {error.strerror or error}") from error
            helper = cls(process, timeout)
            try:
                async with helper._lock:
                    await helper._await_answer(helper._idle, None, ready_timeout, "ready idle")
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
        def convert(event: _Json) -> List[Device]:
            return [Device(d["uid"], d["name"], bool(d["isDefault"])) for d in event["devices"]]

        result: List[Device] = await self._command("devices", _answer("devices", convert), timeout)
        return result

    async def audio_sources(self, timeout: Optional[float] = None) -> List[AudioSource]:
        def convert(event: _Json) -> List[AudioSource]:
            return [
                AudioSource(s["bundleId"], s["name"], bool(s["hasAudio"]))
                for s in event["sources"]
            ]

        answer = _answer("audiosources", convert)
        result: List[AudioSource] = await self._command("audiosources", answer, timeout)
        return result

    async def check_screen(self, timeout: Optional[float] = None) -> bool:
        """Whether screen-recording access is granted (always on Linux)."""
        answer = _answer("screenpermissioncheck", lambda event: bool(event["granted"]))
        return bool(await self._command("checkscreen", answer, timeout))

    def capture(
        self,
        mic: Optional[str] = None,
        app: Optional[str] = None,
        *,
        policy: Policy = "backpressure",
        buffer_seconds: float = 2.0,
        restart: bool = False,
        timeout: Optional[float] = None,
        frame_timeout: Optional[float] = 5.0,
    ) -> Capture:
        """A capture of the microphone `mic` (a device UID; the default input when None) and
        the system audio (of the application `app`, a bundle ID; all of it when None).

        Entering raises FatalError when neither source can run; the process goes on."""
        return Capture(
            self, mic, app, policy=policy, buffer_seconds=buffer_seconds, restart=restart,
            timeout=self._timeout if timeout is None else timeout, frame_timeout=frame_timeout,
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
                    self._stdin.write(b"quit\n")
                    self._stdin.close()
                except (BrokenPipeError, ConnectionResetError):
                    pass
                if self._failure is not None:
                    timeout = min(timeout, 1.0)
                try:
                    await asyncio.wait_for(asyncio.shield(self._exit_code), timeout)
                except asyncio.TimeoutError:
                    pass
        finally:
            self._kill()
            # Killed, it ends at once; asyncio reaps it whatever happens to this task.
            await asyncio.shield(self._exit_task)
            for task in (self._events_task, self._frames_task):
                task.cancel()
            # Takes the pipe's own error, if any, so that it is not reported as never retrieved.
            self._stdin.close()
            try:
                await asyncio.wait_for(self._stdin.wait_closed(), 1.0)
            except (OSError, asyncio.TimeoutError):
                pass
        return self._process.returncode

    async def __aenter__(self) -> Helper:
        return self

    async def __aexit__(
        self,
        kind: Optional[Type[BaseException]],
        error: Optional[BaseException],
        trace: Optional[TracebackType],
    ) -> None:
        await self.close()

    # Commands

    def _kill(self) -> None:
        if self._process.returncode is None:
            try:
                self._process.kill()
            except ProcessLookupError:
                pass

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
                # A late answer would be taken for the next command's: the session is over,
                # and a process that does not answer is of no more use.
                self._fail(HelperTimeout(f"no answer to {what!r} within {timeout} s"))
                self._kill()
                assert self._failure is not None
                raise self._failure from None
        finally:
            self._pending = None
            if not answer.future.done():
                answer.future.cancel()
            elif not answer.future.cancelled():
                answer.future.exception()  # raised above, or superseded by the failure

    async def _send(self, line: str, timeout: float) -> None:
        try:
            self._stdin.write(line.encode("utf-8") + b"\n")
            await asyncio.wait_for(self._stdin.drain(), timeout)
        except (BrokenPipeError, ConnectionResetError):
            await asyncio.wait({self._exit_task}, timeout=_DEATH_GRACE + 1.0)
            self._fail(HelperDied(self._process.returncode, list(self._stderr_tail)))
        except asyncio.TimeoutError:
            self._fail(HelperTimeout(f"TavloDodurod took no input for {timeout} s"))
            self._kill()
        else:
            return
        assert self._failure is not None
        raise self._failure from None

    async def _start_capture(self, capture: Capture) -> None:
        if self._capture is not None:
            raise AlreadyCapturing("one capture at a time: leave the running one first")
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
            if capture._phase == "running":
                try:
                    await self._stop_capture(capture)
                except TavloError:
                    pass
            raise
        except BaseException:
            if self._capture is capture:
                self._capture = None
            capture._finish()
            raise

    async def _send_start(self, capture: Capture) -> None:
        async with self._lock:
            self._last_start = asyncio.get_running_loop().time()
            await self._await_answer(
                _StartAnswer(capture),
                start_command(capture.mic_uid, capture.app_id),
                capture._timeout,
                "start",
            )

    async def _stop_capture(self, capture: Capture) -> None:
        if capture._phase in ("over", "stopping"):
            return
        capture._leaving = True
        capture._wake.set()
        try:
            if capture._recovery is not None:
                # Each step of a restart has its deadline; cutting one short would leave its
                # answer to be taken for the stop's.
                await asyncio.shield(capture._recovery)
            if capture._phase == "running" and self._failure is None:
                capture._phase = "stopping"
                capture._room.set()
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

    def _on_event(self, event: _Json) -> None:
        if self._pending is not None and self._pending.offer(event):
            return
        if event.get("event") == "fatal":
            # The process ends after it; its last frames come first.
            self._fault(FatalError(str(event.get("detail", ""))))
        elif self._capture is not None:
            self._capture._on_event(event)

    async def _read_events(self, stream: asyncio.StreamReader) -> None:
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

    async def _read_frames(self, stream: asyncio.StreamReader) -> None:
        buffer = bytearray()
        broken = False
        while True:
            capture = self._capture
            if capture is not None and not broken:
                # Backpressure: a full channel stops the reading, and the process holds.
                await capture._room.wait()
            data = await stream.read(1 << 16)
            if not data:
                break
            if broken:
                continue  # keep the pipe drained until the process ends
            buffer += data
            at = 0
            while len(buffer) - at >= 5:
                tag = buffer[at]
                length = int.from_bytes(buffer[at + 1 : at + 5], "little")
                if channel_of(tag) is None or length == 0 or length % 2:
                    broken = True
                    break
                if len(buffer) - at - 5 < length:
                    break
                if self._capture is not None:
                    self._capture._on_frame(tag, bytes(buffer[at + 5 : at + 5 + length]))
                at += 5 + length
            if broken:
                buffer.clear()
                self._fault(ProtocolError(f"frame stream out of step: channel {tag}, length {length}"))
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
