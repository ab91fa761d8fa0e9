"""asyncio client for TavloDodurod: starts the process and speaks its wire protocol.

    async with Helper.start() as helper:
        async with helper.capture(mic="fake_mic_a") as capture:
            async for chunk in capture.mic:  # 16 kHz mono s16le
                ...
"""

from ._client import (
    MIC,
    SAMPLE_RATE,
    SYSTEM,
    AudioSource,
    Capture,
    Device,
    FatalError,
    Helper,
    HelperDied,
    HelperTimeout,
    ProtocolError,
    TavloError,
    percent_encode,
    start_command,
)

__all__ = [
    "MIC",
    "SAMPLE_RATE",
    "SYSTEM",
    "AudioSource",
    "Capture",
    "Device",
    "FatalError",
    "Helper",
    "HelperDied",
    "HelperTimeout",
    "ProtocolError",
    "TavloError",
    "percent_encode",
    "start_command",
]
