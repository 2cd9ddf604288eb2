"""Spectrometers and LED boards."""

import atexit
import ctypes
import queue
import threading
import weakref
from typing import NamedTuple

from . import errors
from ._library import (FrameInfo, Parameters, SPECTRUM_CALLBACK, SensorInfo, call, check, decode, last_error, lib,
                       text)
from ._manager import (Manager, PROTOCOL_QB730, PROTOCOL_VX640, cancel_handle, device_from, new_device_info)

try:
    import numpy
except ImportError:  # lists instead of arrays
    numpy = None


class Sensor(NamedTuple):
    sensor_id: int
    name: str
    product_class: str
    pixel_count: int
    ad_resolution: int
    min_exposure_us: int
    max_exposure_us: int
    has_tec: bool


class Spectrum:
    """One captured spectrum.

    ``wavelengths`` (nm, or pixel positions when the device has no calibration), ``intensities``
    (processed pixel values) and ``raw`` (values as received) are numpy arrays when numpy is
    installed, lists otherwise. Unpacks as ``wavelengths, intensities = spectrum``.
    """

    def __init__(self, info, raw, values, x_values):
        count = info.sample_count
        self.sequence = info.sequence
        self.timestamp_ms = info.timestamp_ms
        self.integration_time_us = info.integration_time
        self.average_times = info.average_times
        self.smoothing = info.smoothing_coefficient
        self.hardware_triggered = bool(info.hardware_triggered)
        self.wavelength_calibrated = bool(info.wavelength_calibrated)
        self.start_pixel = info.start_pixel
        self.serial_number = decode(info.serial_number)
        if numpy is not None:
            self.raw = numpy.ctypeslib.as_array(raw, (count,)).copy()
            self.intensities = numpy.ctypeslib.as_array(values, (count,)).copy()
            self.wavelengths = numpy.ctypeslib.as_array(x_values, (count,)).copy()
        else:
            self.raw = raw[:count]
            self.intensities = values[:count]
            self.wavelengths = x_values[:count]

    def __iter__(self):
        return iter((self.wavelengths, self.intensities))

    def __len__(self):
        return len(self.intensities)

    @property
    def peak_wavelength(self):
        """The wavelength of the most intense pixel (the first one of equals)."""
        values = self.intensities
        index = max(range(len(values)), key=values.__getitem__)
        return float(self.wavelengths[index])

    def __repr__(self):
        return f"<Spectrum #{self.sequence}: {len(self)} samples, {self.integration_time_us} us>"


class _Connected:
    """A device handle with the manager it came from (a manager per connection)."""

    _protocol = None

    def __init__(self, manager, handle):
        self._manager = manager
        self.handle = handle

    @classmethod
    def connect(cls, port, serial_number=None, cancel=None, manager=None):
        """Connects the device on ``port``; with ``serial_number`` the device must have it."""
        own = manager is None
        if own:
            manager = Manager()
        try:
            handle = manager.connect(cls._protocol, port, serial_number, cancel)
        except BaseException:
            if own:
                manager.close()
            raise
        return cls(manager if own else None, handle)

    def _info(self):
        info = new_device_info()
        call("VX640Net_DeviceGetInfo", self.handle, ctypes.byref(info))
        return device_from(info)

    @property
    def port(self):
        return self._info().port

    @property
    def serial_number(self):
        return self._info().serial_number

    def close(self):
        """Closes the device handle (and the manager made for it); closing twice is harmless."""
        if self.handle:
            handle, self.handle = self.handle, 0
            check(lib().VX640Net_DeviceClose(handle))
        if self._manager is not None:
            self._manager.close()
            self._manager = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass


def _acquisition_parameter(field):
    """A property for one field of the stored acquisition parameters: read from the device, and
    written back with the other fields as they are."""

    def get(self):
        return getattr(self._parameters(), field)

    def set(self, value):
        value = int(value)
        parameters = self._parameters()
        setattr(parameters, field, value)
        call("VX640_SetAcquisitionParameters", self.handle, ctypes.byref(parameters))

    return property(get, set)


class Spectrometer(_Connected):
    """A connected VX640 spectrometer: ``with corvane.Spectrometer.connect(port) as s: ...``."""

    _protocol = PROTOCOL_VX640

    @property
    def firmware_version(self):
        return self._info().firmware_version

    @property
    def sensor(self):
        info = SensorInfo()
        info.struct_size = ctypes.sizeof(SensorInfo)
        call("VX640_GetSensorInfo", self.handle, ctypes.byref(info))
        return Sensor(info.sensor_id, decode(info.sensor_name), decode(info.product_class), info.pixel_count,
                      info.ad_resolution, info.min_exposure_us, info.max_exposure_us, bool(info.has_tec))

    def _parameters(self):
        parameters = Parameters()
        call("VX640_GetAcquisitionParameters", self.handle, ctypes.byref(parameters))
        return parameters

    # The acquisition parameters the spectrum calls use; the library clamps them to the sensor's
    # ranges (read the property back to see the value stored). They can change during stream().
    integration_time_us = _acquisition_parameter("integration_time")
    average_times = _acquisition_parameter("average_times")
    smoothing = _acquisition_parameter("smoothing_coefficient")

    @property
    def temperature(self):
        """The device temperature in degrees Celsius (asks the device)."""
        value = ctypes.c_double(0)
        call("VX640_GetTemperature", self.handle, ctypes.byref(value))
        return value.value

    def spectrum(self, cancel=None):
        """Takes one software-triggered spectrum with the current parameters."""
        parameters = self._parameters()
        capacity = max(self.sensor.pixel_count, 1)
        while True:
            info = FrameInfo()
            info.struct_size = ctypes.sizeof(FrameInfo)
            raw = (ctypes.c_int32 * capacity)()
            values = (ctypes.c_int32 * capacity)()
            x_values = (ctypes.c_double * capacity)()
            code = lib().VX640_ReadSpectraOnce(self.handle, ctypes.byref(parameters), cancel_handle(cancel),
                                               ctypes.byref(info), raw, values, x_values, capacity)
            if code == errors.InsufficientBufferError.code and info.sample_count > capacity:
                capacity = info.sample_count
                continue
            check(code)
            return Spectrum(info, raw, values, x_values)

    def stream(self, count=None, backlog=16):
        """Iterates over a continuous acquisition; leaving the loop stops the acquisition.

        The acquisition starts with the first spectrum asked for and stops when the loop is left
        (break, return, an exception) or the iterator is closed. Spectra wait in a queue of
        ``backlog`` entries; while it is full the acquisition waits too. ``count`` ends the
        iteration after that many spectra. A failure of the acquisition is raised by the loop.
        """
        run = _Stream(self, backlog)
        try:
            delivered = 0
            while count is None or delivered < count:
                spectrum = run.next()
                if spectrum is None:
                    return
                delivered += 1
                yield spectrum
        finally:
            run.close()


# Acquisitions still running when the interpreter exits are stopped first: their callbacks could
# not run any more and would leave the library's acquisition thread stuck.
_running = weakref.WeakSet()


@atexit.register
def _stop_running_streams():
    for run in list(_running):
        run.close()


class _Stream:
    """One continuous acquisition, run by VX640_ReadSpectra on a thread of its own."""

    _END = object()

    def __init__(self, spectrometer, backlog):
        self._handle = spectrometer.handle
        self._queue = queue.Queue(maxsize=max(backlog, 1))
        self._leaving = threading.Event()
        self._error = None
        self._callback = SPECTRUM_CALLBACK(self._on_spectrum)
        self._parameters = spectrometer._parameters()
        self._thread = threading.Thread(target=self._run, name="corvane-stream", daemon=True)
        _running.add(self)
        self._thread.start()

    def _run(self):
        # The call blocks this thread until VX640_StopReading ends the acquisition; its failure
        # message is read here, on the thread that made the call.
        code = lib().VX640_ReadSpectra(self._handle, ctypes.byref(self._parameters), 0, self._callback, None)
        if code != 0:
            self._error = errors.from_code(code, last_error())
        self._put(self._END)

    def _put(self, item):
        while not self._leaving.is_set():
            try:
                self._queue.put(item, timeout=0.05)
                return
            except queue.Full:
                continue

    def _on_spectrum(self, info, raw, values, x_values, user):
        if not self._leaving.is_set():
            # The arrays are valid only during this call: Spectrum copies them.
            self._put(Spectrum(info.contents, raw, values, x_values))

    def next(self):
        """The next spectrum, or None when the acquisition ended by itself; raises its failure."""
        item = self._queue.get()
        if item is self._END:
            if self._error is not None:
                raise self._error
            return None
        return item

    def close(self):
        """Stops the acquisition and waits for it to end."""
        thread, self._thread = self._thread, None
        if thread is None:
            return
        self._leaving.set()
        if thread.is_alive():
            lib().VX640_StopReading(self._handle)
        thread.join()
        _running.discard(self)


class Led:
    """One LED channel of a board; ``duty`` is 0..1000 and reads from the board."""

    def __init__(self, board, channel):
        self._board = board
        self.channel = channel

    @property
    def duty(self):
        return self._board.duties()[self.channel]

    @duty.setter
    def duty(self, value):
        self._board.set_duty(self.channel, value)

    def __repr__(self):
        return f"<Led {self.channel}>"


class Board(_Connected):
    """A connected QB730 LED board: ``board.led[0].duty = 500``."""

    _protocol = PROTOCOL_QB730
    CHANNELS = 4
    DUTY_MAX = 1000

    def __init__(self, manager, handle):
        super().__init__(manager, handle)
        self.led = tuple(Led(self, channel) for channel in range(self.CHANNELS))

    def duties(self):
        """The four duty values, channel 0 first."""
        values = (ctypes.c_int32 * self.CHANNELS)()
        count = ctypes.c_size_t(0)
        call("QB730_GetLedDuty", self.handle, values, self.CHANNELS, ctypes.byref(count))
        return list(values[:count.value])

    def set_duty(self, channel, value):
        """Writes a channel's duty and returns the value the board reports back."""
        read_back = ctypes.c_int32(0)
        call("QB730_SetLedDuty", self.handle, int(channel), int(value), ctypes.byref(read_back))
        return read_back.value

    @property
    def serial_number(self):
        return text("QB730_GetSerialNumber", self.handle)
