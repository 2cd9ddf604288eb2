"""Spectrometers and LED boards."""

import atexit
import ctypes
import datetime
import os
import queue
import threading
import weakref
from typing import NamedTuple

from . import errors
from ._library import (FrameInfo, Parameters, SPECTRUM_CALLBACK, SensorInfo, call, check, decode, last_error, lib,
                       text)
from ._values import integer as _integer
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


def _now():
    return datetime.datetime.now(datetime.timezone.utc)


class Spectrum:
    """One captured spectrum.

    ``wavelengths`` (nm, or pixel positions when the device has no calibration), ``intensities``
    (processed pixel values) and ``raw`` (values as received) are numpy arrays when numpy is
    installed, lists otherwise. Unpacks as ``wavelengths, intensities = spectrum``.

    ``time`` is the host's UTC time when the spectrum reached the binding (a timezone-aware
    datetime, microseconds), ``sequence`` the capture number on this connection, ``full_scale``
    the sensor's largest raw value and ``saturated_pixels`` the raw samples at it (``saturated``
    when there is any).
    """

    def __init__(self, info, raw, values, x_values, time=None):
        self.time = time or _now()
        self.sequence = info.sequence
        self.timestamp_ms = info.timestamp_ms
        self.integration_time_us = info.integration_time
        self.average_times = info.average_times
        self.smoothing = info.smoothing_coefficient
        self.hardware_triggered = bool(info.hardware_triggered)
        self.wavelength_calibrated = bool(info.wavelength_calibrated)
        self.start_pixel = info.start_pixel
        self.ad_resolution = info.ad_resolution
        self.serial_number = decode(info.serial_number)
        self.raw = raw
        self.intensities = values
        self.wavelengths = x_values
        self.full_scale = (1 << info.ad_resolution) - 1 if info.ad_resolution > 0 else 0
        if numpy is not None and isinstance(raw, numpy.ndarray):
            self.saturated_pixels = int(numpy.count_nonzero(raw >= self.full_scale)) if self.full_scale else 0
        else:
            full = self.full_scale
            self.saturated_pixels = sum(1 for v in raw if v >= full) if full else 0

    @classmethod
    def _from_bytes(cls, info, raw, values, x_values, time):
        """A spectrum from the bytes of its three arrays."""
        if numpy is not None:
            return cls(info, numpy.frombuffer(raw, numpy.int32).copy(), numpy.frombuffer(values, numpy.int32).copy(),
                       numpy.frombuffer(x_values, numpy.float64).copy(), time)
        count = info.sample_count
        return cls(info, list((ctypes.c_int32 * count).from_buffer_copy(raw)),
                   list((ctypes.c_int32 * count).from_buffer_copy(values)),
                   list((ctypes.c_double * count).from_buffer_copy(x_values)), time)

    @property
    def saturated(self):
        return self.saturated_pixels > 0

    def __iter__(self):
        return iter((self.wavelengths, self.intensities))

    def __len__(self):
        return len(self.intensities)

    @property
    def peak_wavelength(self):
        """The wavelength of the most intense pixel (the first one of equals)."""
        values = self.intensities
        if numpy is not None and isinstance(values, numpy.ndarray):
            return float(self.wavelengths[int(numpy.argmax(values))])
        index = max(range(len(values)), key=values.__getitem__)
        return float(self.wavelengths[index])

    def __repr__(self):
        saturated = f", {self.saturated_pixels} saturated" if self.saturated_pixels else ""
        return (f"<Spectrum #{self.sequence} at {self.time.isoformat()}: {len(self)} samples, "
                f"{self.integration_time_us} us x {self.average_times}{saturated}>")


class _Connected:
    """A device handle with the manager it came from (a manager per connection)."""

    _protocol = None

    _kind = "device"

    def __init__(self, manager, handle):
        self._manager = manager
        self.handle = handle
        try:
            info = self._info()
            self._port, self._serial = info.port, info.serial_number
        except errors.CorvaneError:
            self._port, self._serial = "", ""

    @classmethod
    def connect(cls, port, serial_number=None, cancel=None, manager=None):
        """Connects the device on ``port``; with ``serial_number`` the device must have it."""
        if not isinstance(port, (str, os.PathLike)):
            raise TypeError(f"port must be a port name such as '/dev/ttyUSB0' or 'COM3', not {port!r}")
        if serial_number is not None and not isinstance(serial_number, str):
            raise TypeError(f"serial_number must be a string or None, not {serial_number!r}")
        own = manager is None
        if own:
            manager = Manager()
        try:
            handle = manager.connect(cls._protocol, port, serial_number, cancel)
        except errors.NotFoundError as e:
            if own:
                manager.close()
            if serial_number is None:
                raise
            raise errors.NotFoundError(e.message, operation=e.operation, summary=(
                f"The {cls._kind} on {os.fspath(port)} does not have serial number {serial_number!r}; "
                f"connect without serial_number to see which device is there, or use its own port.")) from None
        except BaseException:
            if own:
                manager.close()
            raise
        return cls(manager if own else None, handle)

    @classmethod
    def first(cls, cancel=None):
        """Connects the first device of this kind that a discovery finds on the system's ports.

        Pseudo-terminals (simulators) are never searched: pass their path to connect().
        """
        with Manager() as manager:
            found = [d for d in manager.discover(cls._kind, cancel)]
        if not found:
            raise errors.NotFoundError("", operation="searching the serial ports", summary=(
                f"No {cls._kind} answered on the system's serial ports; check the cable and power, run "
                f"'corvane doctor', or pass the port to connect() (simulated devices are not searched)."))
        return cls.connect(found[0].port, found[0].serial_number, cancel)

    def __repr__(self):
        if not self.handle:
            return f"<{type(self).__name__} (closed)>"
        return f"<{type(self).__name__} {self._serial or '?'} on {self._port or '?'}>"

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
        self._end_activity()
        if self.handle:
            handle, self.handle = self.handle, 0
            check(lib().VX640Net_DeviceClose(handle))
        if self._manager is not None:
            self._manager.close()
            self._manager = None

    def _end_activity(self):
        pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass


def _acquisition_parameter(field, name, limits):
    """A property for one field of the acquisition parameters the binding's spectrum calls use:
    read from the library, and written back with the other fields as they are. ``limits(self)``
    gives the allowed range; a value outside it is refused, never clamped."""

    def get(self):
        return getattr(self._parameters(), field)

    def set(self, value):
        value = _integer(name, value, *limits(self))
        parameters = self._parameters()
        setattr(parameters, field, value)
        call("VX640_SetAcquisitionParameters", self.handle, ctypes.byref(parameters), where=self._port)

    return property(get, set)


class Spectrometer(_Connected):
    """A connected VX640 spectrometer: ``with corvane.Spectrometer.connect(port) as s: ...``."""

    _protocol = PROTOCOL_VX640
    _kind = "spectrometer"
    _stream_run = None
    _capacity = 0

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

    # The acquisition parameters of this binding's spectrum() and stream() calls. They live in the
    # host (the library's copy for this connection), not in the device: `corvane set` and the
    # live view write the device's own settings, which these neither read nor change. Values
    # outside the sensor's ranges are refused. They can change during stream().
    integration_time_us = _acquisition_parameter(
        "integration_time", "integration_time_us", lambda s: (s.sensor.min_exposure_us, s.sensor.max_exposure_us))
    average_times = _acquisition_parameter("average_times", "average_times", lambda s: (1, 128))
    smoothing = _acquisition_parameter("smoothing_coefficient", "smoothing", lambda s: (0, 10))

    @property
    def temperature(self):
        """The device temperature in degrees Celsius (asks the device)."""
        value = ctypes.c_double(0)
        call("VX640_GetTemperature", self.handle, ctypes.byref(value))
        return value.value

    def spectrum(self, cancel=None):
        """Takes one software-triggered spectrum with the current parameters."""
        parameters = self._parameters()
        if not self._capacity:
            self._capacity = max(self.sensor.pixel_count, 1)
        read = lib().VX640_ReadSpectraOnce
        while True:
            capacity = self._capacity
            info = FrameInfo()
            info.struct_size = ctypes.sizeof(FrameInfo)
            if numpy is not None:
                # The library writes straight into the arrays the Spectrum keeps.
                raw, values = numpy.empty(capacity, numpy.int32), numpy.empty(capacity, numpy.int32)
                x_values = numpy.empty(capacity, numpy.float64)
                pointers = (raw.ctypes.data_as(_INT32_P), values.ctypes.data_as(_INT32_P),
                            x_values.ctypes.data_as(_DOUBLE_P))
            else:
                raw, values, x_values = (ctypes.c_int32 * capacity)(), (ctypes.c_int32 * capacity)(), \
                    (ctypes.c_double * capacity)()
                pointers = (raw, values, x_values)
            time = _now()
            code = read(self.handle, ctypes.byref(parameters), cancel_handle(cancel), ctypes.byref(info), *pointers,
                        capacity)
            if code == errors.InsufficientBufferError.code and info.sample_count > capacity:
                self._capacity = info.sample_count
                continue
            check(code, f"reading a spectrum ({self._port})")
            count = info.sample_count
            if numpy is not None:
                if count != capacity:
                    raw, values, x_values = raw[:count].copy(), values[:count].copy(), x_values[:count].copy()
            else:
                raw, values, x_values = raw[:count], values[:count], x_values[:count]
            return Spectrum(info, raw, values, x_values, time)

    def stream(self, count=None, backlog=16):
        """Iterates over a continuous acquisition; leaving the loop stops the acquisition.

        The acquisition starts with the first spectrum asked for and stops when the loop is left
        (break, return, an exception) or the iterator is closed. Spectra wait in a queue of
        ``backlog`` entries; while it is full the acquisition waits too. ``count`` (an integer,
        0 or more) ends the iteration after that many spectra. A failure of the acquisition is
        raised by the loop. close() during the loop stops the acquisition first.
        """
        if count is not None:
            count = _integer("count", count, 0, 2**63 - 1)
        backlog = _integer("backlog", backlog, 1, 1 << 20)
        return self._stream(count, backlog)

    def _stream(self, count, backlog):
        if count == 0:
            return
        run = _Stream(self, backlog)
        self._stream_run = run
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
            if self._stream_run is run:
                self._stream_run = None

    def _end_activity(self):
        run, self._stream_run = self._stream_run, None
        if run is not None:
            run.close()



# Acquisitions still running when the interpreter exits are stopped first: their callbacks could
# not run any more and would leave the library's acquisition thread stuck.
_running = weakref.WeakSet()
_INT32_P = ctypes.POINTER(ctypes.c_int32)
_DOUBLE_P = ctypes.POINTER(ctypes.c_double)


@atexit.register
def _stop_running_streams():
    for run in list(_running):
        run.close()


class _Stream:
    """One continuous acquisition, run by VX640_ReadSpectra on a thread of its own."""

    _END = object()

    def __init__(self, spectrometer, backlog):
        self._handle = spectrometer.handle
        self._port = spectrometer._port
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
            self._error = errors.from_code(code, last_error(), f"the continuous acquisition ({self._port})")
        self._put(self._END)

    def _put(self, item):
        try:
            self._queue.put_nowait(item)
            return
        except queue.Full:
            pass
        while not self._leaving.is_set():
            try:
                self._queue.put(item, timeout=0.05)
                return
            except queue.Full:
                continue

    def _on_spectrum(self, info, raw, values, x_values, user):
        # The arrays are valid only during this call. The library calls from a thread of its own,
        # where Python runs slowly (a fresh interpreter state each call): the bytes are copied out
        # in one call per array and the Spectrum is built on the consumer's thread.
        if not self._leaving.is_set():
            frame = FrameInfo.from_buffer_copy(info.contents)
            count = frame.sample_count
            self._put((frame, ctypes.string_at(raw, 4 * count), ctypes.string_at(values, 4 * count),
                       ctypes.string_at(x_values, 8 * count), _now()))

    def next(self):
        """The next spectrum, or None when the acquisition ended by itself; raises its failure."""
        item = self._queue.get()
        if item is self._END:
            if self._error is not None:
                raise self._error
            return None
        return Spectrum._from_bytes(*item)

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
        # Nothing puts any more: what is left is dropped, and a loop still waiting ends.
        while True:
            try:
                self._queue.get_nowait()
            except queue.Empty:
                break
        self._error = None
        self._queue.put_nowait(self._END)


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
    _kind = "board"
    CHANNELS = 4
    DUTY_MAX = 1000

    def __init__(self, manager, handle):
        super().__init__(manager, handle)
        self.led = tuple(Led(self, channel) for channel in range(self.CHANNELS))

    def duties(self):
        """The four duty values, channel 0 first."""
        values = (ctypes.c_int32 * self.CHANNELS)()
        count = ctypes.c_size_t(0)
        call("QB730_GetLedDuty", self.handle, values, self.CHANNELS, ctypes.byref(count), where=self._port)
        return list(values[:count.value])

    def set_duty(self, channel, value):
        """Writes a channel's duty and returns the value the board reports back."""
        channel = _integer("channel", channel, 0, self.CHANNELS - 1)
        value = _integer("duty", value, 0, self.DUTY_MAX)
        read_back = ctypes.c_int32(0)
        call("QB730_SetLedDuty", self.handle, channel, value, ctypes.byref(read_back), where=self._port)
        return read_back.value

    @property
    def serial_number(self):
        return text("QB730_GetSerialNumber", self.handle)
