from __future__ import annotations

import asyncio
import sys
from typing import List, Optional


class TavloError(Exception):
    """Base of every error this client raises."""


class FatalError(TavloError):
    """The process reported `fatal`; `detail` is its text, `errors` the `error` details of a
    failed start (why each source did not run)."""

    def __init__(self, detail: str, errors: Optional[List[str]] = None) -> None:
        super().__init__(detail)
        self.detail = detail
        self.errors: List[str] = list(errors or [])


class HelperDied(TavloError):
    """The process ended without being asked to."""

    def __init__(self, returncode: Optional[int], stderr_tail: List[str]) -> None:
        message = f"TavloDodurod ended with status {returncode}"
        if stderr_tail:
            message += "; last stderr lines: " + " | ".join(stderr_tail[-5:])
        super().__init__(message)
        self.returncode = returncode
        self.stderr_tail = stderr_tail


class HelperNotFound(TavloError, FileNotFoundError):
    """The program could not be found or run."""


class ProtocolError(TavloError):
    """The frame stream is out of step, or an event line is not an event."""


class AlreadyCapturing(TavloError, RuntimeError):
    """A second capture while one is running on the same process."""


class UsageError(TavloError, ValueError):
    """An argument this client does not take."""


# asyncio.TimeoutError is its own class before Python 3.11; be caught as either.
if sys.version_info >= (3, 11):

    class HelperTimeout(TavloError, TimeoutError):
        """A deadline passed: the process did not answer, or a channel brought nothing."""

else:  # pragma: no cover - Python before 3.11

    class HelperTimeout(TavloError, TimeoutError, asyncio.TimeoutError):
        """A deadline passed: the process did not answer, or a channel brought nothing."""
