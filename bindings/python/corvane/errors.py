"""Exceptions: one class per result code of the C interface, all under CorvaneError."""

import builtins


class CorvaneError(Exception):
    """A failed call: ``code`` is the result code, ``message`` the library's last-error text."""

    code = None
    name = None

    def __init__(self, message="", code=None):
        super().__init__(message)
        self.message = message
        if code is not None:
            self.code = code

    def __str__(self):
        return f"{self.message} ({self.name}, code {self.code})" if self.message else f"{self.name} (code {self.code})"


class InvalidArgumentError(CorvaneError, ValueError):
    code, name = 1, "VX640NET_INVALID_ARGUMENT"


class InvalidHandleError(CorvaneError):
    code, name = 2, "VX640NET_INVALID_HANDLE"


class InsufficientBufferError(CorvaneError):
    code, name = 3, "VX640NET_BUFFER_ERROR"


class NotFoundError(CorvaneError, LookupError):
    code, name = 4, "VX640NET_NOT_FOUND"


class BusyError(CorvaneError):
    code, name = 5, "VX640NET_BUSY"


class CancelledError(CorvaneError):
    code, name = 6, "VX640NET_CANCELLED"


class TimeoutError(CorvaneError, builtins.TimeoutError):
    code, name = 7, "VX640NET_TIMEOUT"


class PortError(CorvaneError, OSError):
    """A port or I/O failure, including a port that cannot be opened (VX640NET_IO_ERROR)."""

    code, name = 8, "VX640NET_IO_ERROR"


class InvalidDataError(CorvaneError):
    code, name = 9, "VX640NET_INVALID_DATA"


class DeviceError(CorvaneError):
    code, name = 10, "VX640NET_DEVICE_ERROR"


class InvalidStateError(CorvaneError):
    code, name = 11, "VX640NET_INVALID_STATE"


class InternalError(CorvaneError):
    code, name = 12, "VX640NET_INTERNAL_ERROR"


BY_CODE = {cls.code: cls for cls in (
    InvalidArgumentError, InvalidHandleError, InsufficientBufferError, NotFoundError, BusyError,
    CancelledError, TimeoutError, PortError, InvalidDataError, DeviceError, InvalidStateError, InternalError)}


def from_code(code, message=""):
    """The exception for a result code; a code this binding does not know is a CorvaneError."""
    cls = BY_CODE.get(code)
    if cls is None:
        error = CorvaneError(message, code)
        error.name = "unknown result code"
        return error
    return cls(message)
