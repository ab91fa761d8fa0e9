from __future__ import annotations

import re
from dataclasses import dataclass, field
from typing import Any, Dict, List, Literal, Mapping, Optional

Channel = Literal["mic", "system"]
MIC: Channel = "mic"
SYSTEM: Channel = "system"
CHANNELS: tuple[Channel, Channel] = (MIC, SYSTEM)


@dataclass(frozen=True)
class Event:
    """An event of the process (`kind` is its `event` key, `fields` the whole object), or one
    of this client's own (`dropped`, `restarted`)."""

    kind: str
    detail: str
    fields: Mapping[str, Any] = field(default_factory=dict, compare=False, repr=False)


@dataclass(frozen=True)
class StreamStopped(Event):
    """`… stream stopped: <reason>`: the channel's stream ended by itself."""

    channel: Channel = MIC
    reason: str = ""


@dataclass(frozen=True)
class AudioLost(Event):
    """`<source>: N ms of audio lost`: the process fell behind and put silence in its place."""

    channel: Channel = MIC
    milliseconds: int = 0


@dataclass(frozen=True)
class Fallback(Event):
    """A chosen microphone or application could not be used; the default stands in."""

    channel: Channel = MIC
    requested: str = ""


@dataclass(frozen=True)
class Dropped(Event):
    """The drop policy left out `samples` samples of `channel` from `index` on."""

    channel: Channel = MIC
    index: int = 0
    samples: int = 0


@dataclass(frozen=True)
class Restarted(Event):
    """The capture runs again after a stream stopped. `index` is where the new run begins on
    the time line; `silence` the samples of silence that filled each channel's gap."""

    index: int = 0
    silence: Dict[Channel, int] = field(default_factory=dict)
    errors: List[str] = field(default_factory=list)
    running: Dict[Channel, bool] = field(default_factory=dict)


_STOPPED = {"microphone stream stopped: ": MIC, "system audio stream stopped: ": SYSTEM}
_LOST = re.compile(r"(microphone|system audio): ([0-9]+) ms of audio lost\Z")
_MIC_FALLBACK = re.compile(r"mic device (.*) unavailable — using system default\Z", re.S)
_APP_FALLBACK = re.compile(r"audio source (.*) unavailable — capturing all system audio\Z", re.S)


def parse_event(fields: Mapping[str, Any]) -> Event:
    """The typed form of one event object of the process."""
    kind = str(fields.get("event", ""))
    raw = fields.get("detail")
    detail = raw if isinstance(raw, str) else ""
    if kind != "error":
        return Event(kind, detail, fields)
    for prefix, channel in _STOPPED.items():
        if detail.startswith(prefix):
            return StreamStopped(kind, detail, fields, channel, detail[len(prefix):])
    lost = _LOST.match(detail)
    if lost:
        channel = MIC if lost.group(1) == "microphone" else SYSTEM
        return AudioLost(kind, detail, fields, channel, int(lost.group(2)))
    for pattern, channel in ((_MIC_FALLBACK, MIC), (_APP_FALLBACK, SYSTEM)):
        fallback = pattern.match(detail)
        if fallback:
            return Fallback(kind, detail, fields, channel, fallback.group(1))
    return Event(kind, detail, fields)


def channel_of(tag: int) -> Optional[Channel]:
    return {1: MIC, 2: SYSTEM}.get(tag)
