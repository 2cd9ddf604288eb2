"""Corvane for Python: VX640 spectrometers and QB730 LED boards on serial ports.

    import corvane
    with corvane.Spectrometer.connect("/dev/ttyUSB0") as s:
        s.integration_time_us = 20000
        spectrum = s.spectrum()
        print(spectrum.peak_wavelength)

Every failed call raises a subclass of CorvaneError that carries the result code (``code``) and
the library's message (``message``).
"""

from ._library import candidates as library_candidates, lib as _lib, text as _text
from ._manager import Cancel, Device, Manager, Port, discover, ports
from ._devices import Board, Led, Sensor, Spectrometer, Spectrum
from ._update import Progress, Report, query, update
from .errors import (BusyError, CancelledError, CorvaneError, DeviceError, InsufficientBufferError, InternalError,
                     InvalidArgumentError, InvalidDataError, InvalidHandleError, InvalidStateError, NotFoundError,
                     PortError, TimeoutError)

__version__ = "2.0.3.3"


def library_version():
    """The version of the loaded library (major.minor.build.revision)."""
    return _text("VX640Net_GetVersion")


def library_path():
    """The file the library was loaded from."""
    return _lib()._name


__all__ = [
    "Board", "BusyError", "Cancel", "CancelledError", "CorvaneError", "Device", "DeviceError",
    "InsufficientBufferError", "InternalError", "InvalidArgumentError", "InvalidDataError", "InvalidHandleError",
    "InvalidStateError", "Led", "Manager", "NotFoundError", "Port", "PortError", "Progress", "Report", "Sensor",
    "Spectrometer", "Spectrum", "TimeoutError", "discover", "library_candidates", "library_path",
    "library_version", "ports", "query", "update",
]
