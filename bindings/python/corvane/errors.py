"""Exceptions: one class per result code of the C interface, all under CorvaneError.

An exception's text is an English summary (what failed and what to try), followed by the
library's own message verbatim; both are attributes too.
"""

import builtins
import re


class CorvaneError(Exception):
    """A failed call.

    ``summary`` says in English what failed and what to try; ``library_message`` (also
    ``message``) is the library's last-error text as it stands; ``code`` is the result code and
    ``operation`` the step that failed, in words.
    """

    code = None
    name = None

    def __init__(self, message="", code=None, operation=None, summary=None):
        if code is not None:
            self.code = code
        self.message = message
        self.operation = operation
        self.summary = summary or explain(self.code, message, operation)
        super().__init__(self.summary)

    @property
    def library_message(self):
        return self.message

    def __str__(self):
        text = self.summary
        if self.message:
            text += f" [library: {self.message}]"
        return f"{text} ({self.name}, code {self.code})"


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


def from_code(code, message="", operation=None):
    """The exception for a result code; a code this binding does not know is a CorvaneError."""
    cls = BY_CODE.get(code)
    if cls is None:
        error = CorvaneError(message, code, operation)
        error.name = "unknown result code"
        return error
    return cls(message, operation=operation)


# What each result code means for the user and what to try, in English.
_CAUSES = {
    1: ("a value was refused", "check the value against the range the device allows"),
    2: ("the handle is closed or belongs to another kind of device", "connect the device again"),
    3: ("a result did not fit its buffer", "this is a fault of the binding; please report it"),
    4: ("the device or item was not found or is not the one asked for",
        "check the serial number, or the port the device is on"),
    5: ("the device is busy with another call", "wait for the other call (or stream) to end"),
    6: ("the operation was cancelled", "run it again if it was not meant to stop"),
    7: ("the device did not answer in time",
        "check that it is powered, on this port, and set to the expected baud rate"),
    8: ("the port could not be used",
        "check that the port exists, that you may open it, and that no other program holds it"),
    9: ("the device's reply was malformed or corrupt", "check the cable and the port's settings, then retry"),
    10: ("the device refused the request", "check the value or the pass phrase for this setting"),
    11: ("the object is closed or not ready", "connect again or wait for the device to finish"),
    12: ("an unexpected internal error occurred", "please report it with the library's message"),
}

# The device error fields as the library's device-error messages carry them.
_DEVICE_FIELDS = re.compile(r"0x([0-9A-Fa-f]{2}).*?0x([0-9A-Fa-f]{2}).*?0x([0-9A-Fa-f]{4})")


def explain(code, message="", operation=None):
    """One English sentence for a failed call: the step, the cause and what to try."""
    cause, advice = _CAUSES.get(code, ("the call failed with an unknown result code", "please report it"))
    if code == 10:
        fields = _DEVICE_FIELDS.search(message or "")
        if fields:
            cause += f" (device 0x{fields.group(1)}, function 0x{fields.group(2)}, error code 0x{fields.group(3)})"
    step = operation or "The call"
    return f"{step[0].upper()}{step[1:]} failed: {cause}; {advice}."
