"""Loading the shared library, the C structures and prototypes, and the call helpers."""

import ctypes
import os
import sys
import threading
from pathlib import Path

from . import errors

c_int32_p = ctypes.POINTER(ctypes.c_int32)
c_int64_p = ctypes.POINTER(ctypes.c_int64)
c_size_t_p = ctypes.POINTER(ctypes.c_size_t)
c_double_p = ctypes.POINTER(ctypes.c_double)
c_uint8_p = ctypes.POINTER(ctypes.c_uint8)


class DeviceInfo(ctypes.Structure):
    _fields_ = [
        ("struct_size", ctypes.c_uint32),
        ("protocol", ctypes.c_int32),
        ("port", ctypes.c_char * 512),
        ("serial_number", ctypes.c_char * 128),
        ("firmware_version", ctypes.c_char * 128),
    ]


class SensorInfo(ctypes.Structure):
    _fields_ = [
        ("struct_size", ctypes.c_uint32),
        ("sensor_id", ctypes.c_int32),
        ("ad_resolution", ctypes.c_int32),
        ("pixel_count", ctypes.c_int32),
        ("min_exposure_us", ctypes.c_int32),
        ("max_exposure_us", ctypes.c_int32),
        ("spectral_data_length", ctypes.c_int32),
        ("optical_black_count", ctypes.c_int32),
        ("adjustable_saturation_voltage", ctypes.c_int32),
        ("adjustable_gain", ctypes.c_int32),
        ("has_tec", ctypes.c_int32),
        ("sensor_name", ctypes.c_char * 64),
        ("product_class", ctypes.c_char * 64),
    ]


class Parameters(ctypes.Structure):
    _fields_ = [
        ("integration_time", ctypes.c_int64),
        ("average_times", ctypes.c_int32),
        ("smoothing_coefficient", ctypes.c_int32),
    ]


class FrameInfo(ctypes.Structure):
    _fields_ = [
        ("struct_size", ctypes.c_uint32),
        ("start_pixel", ctypes.c_int32),
        ("sequence", ctypes.c_int64),
        ("timestamp_ms", ctypes.c_int64),
        ("integration_time", ctypes.c_int64),
        ("average_times", ctypes.c_int32),
        ("smoothing_coefficient", ctypes.c_int32),
        ("hardware_triggered", ctypes.c_int32),
        ("wavelength_calibrated", ctypes.c_int32),
        ("ad_resolution", ctypes.c_int32),
        ("sample_count", ctypes.c_int32),
        ("serial_number", ctypes.c_char * 128),
    ]


class UpdateOptions(ctypes.Structure):
    _fields_ = [
        ("struct_size", ctypes.c_uint32),
        ("terminator", ctypes.c_int32),
        ("query_timeout_ms", ctypes.c_int32),
        ("idle_timeout_ms", ctypes.c_int32),
        ("start_timeout_ms", ctypes.c_int32),
        ("ack_timeout_ms", ctypes.c_int32),
        ("max_retries", ctypes.c_int32),
        ("data_block_size", ctypes.c_int32),
        ("device_wait_ms", ctypes.c_int32),
    ]


class ResultInfo(ctypes.Structure):
    _fields_ = [
        ("struct_size", ctypes.c_uint32),
        ("status", ctypes.c_int32),
        ("stage", ctypes.c_int32),
        ("operation", ctypes.c_int32),
        ("transfer_confirmed", ctypes.c_int32),
        ("device_accepted", ctypes.c_int32),
        ("manual_verification", ctypes.c_int32),
        ("diagnostic_count", ctypes.c_int32),
    ]


# The header fixes these sizes; a mismatch means the structures above are wrong for this platform.
for _struct, _size in ((DeviceInfo, 776), (SensorInfo, 172), (Parameters, 16), (FrameInfo, 184),
                       (UpdateOptions, 36), (ResultInfo, 32)):
    assert ctypes.sizeof(_struct) == _size, _struct.__name__

SPECTRUM_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.POINTER(FrameInfo), c_int32_p, c_int32_p, c_double_p,
                                     ctypes.c_void_p)
PROGRESS_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_int32, ctypes.c_int64, ctypes.c_int64, ctypes.c_int32,
                                     ctypes.c_char_p, ctypes.c_void_p)
PORT_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_void_p)

_TEXT_OUT = [ctypes.c_char_p, ctypes.c_size_t, c_size_t_p]

# Prototypes of the exports the binding uses; each returns an int32_t result code.
_PROTOTYPES = {
    "VX640Net_GetLastError": _TEXT_OUT,
    "VX640Net_GetVersion": _TEXT_OUT,
    "VX640Net_CancelCreate": [c_int64_p],
    "VX640Net_CancelRequest": [ctypes.c_int64],
    "VX640Net_CancelDestroy": [ctypes.c_int64],
    "VX640Net_ManagerCreate": [c_int64_p],
    "VX640Net_ManagerDestroy": [ctypes.c_int64],
    "VX640Net_ManagerSetQB730Options": [ctypes.c_int64, ctypes.c_int32, ctypes.c_uint8],
    "VX640Net_ManagerDiscover": [ctypes.c_int64, ctypes.c_int32, ctypes.c_int64, c_size_t_p],
    "VX640Net_ManagerGetDevice": [ctypes.c_int64, ctypes.c_size_t, ctypes.POINTER(DeviceInfo)],
    "VX640Net_ManagerConnect": [ctypes.c_int64, ctypes.c_int32, ctypes.c_char_p, ctypes.c_char_p,
                                ctypes.c_int64, c_int64_p],
    "VX640Net_DeviceGetInfo": [ctypes.c_int64, ctypes.POINTER(DeviceInfo)],
    "VX640Net_DeviceClose": [ctypes.c_int64],
    "VX640_GetSensorInfo": [ctypes.c_int64, ctypes.POINTER(SensorInfo)],
    "VX640_SetAcquisitionParameters": [ctypes.c_int64, ctypes.POINTER(Parameters)],
    "VX640_GetAcquisitionParameters": [ctypes.c_int64, ctypes.POINTER(Parameters)],
    "VX640_ReadSpectraOnce": [ctypes.c_int64, ctypes.POINTER(Parameters), ctypes.c_int64,
                              ctypes.POINTER(FrameInfo), c_int32_p, c_int32_p, c_double_p, ctypes.c_size_t],
    "VX640_ReadSpectra": [ctypes.c_int64, ctypes.POINTER(Parameters), ctypes.c_int64, SPECTRUM_CALLBACK,
                          ctypes.c_void_p],
    "VX640_StopReading": [ctypes.c_int64],
    "VX640_GetTemperature": [ctypes.c_int64, c_double_p],
    "VX640_GetFirmwareVersion": [ctypes.c_int64] + _TEXT_OUT,
    "VX640_GetWavelengths": [ctypes.c_int64, c_double_p, ctypes.c_size_t, c_size_t_p],
    "QB730_GetLedDuty": [ctypes.c_int64, c_int32_p, ctypes.c_size_t, c_size_t_p],
    "QB730_SetLedDuty": [ctypes.c_int64, ctypes.c_int32, ctypes.c_int32, c_int32_p],
    "QB730_GetSerialNumber": [ctypes.c_int64] + _TEXT_OUT,
    "QB730_SetSerialNumber": [ctypes.c_int64, ctypes.c_char_p],
    "DBUpdate_LoadPackage": [ctypes.c_char_p, c_int64_p],
    "DBUpdate_PackageDestroy": [ctypes.c_int64],
    "DBUpdate_GetDefaultOptions": [ctypes.POINTER(UpdateOptions)],
    "DBUpdate_Query": [ctypes.c_char_p, ctypes.POINTER(UpdateOptions), ctypes.c_int64, c_int64_p],
    "DBUpdate_Update": [ctypes.c_char_p, ctypes.c_int64, ctypes.POINTER(UpdateOptions), ctypes.c_int64,
                        PROGRESS_CALLBACK, ctypes.c_void_p, c_int64_p],
    "DBUpdate_GetResultInfo": [ctypes.c_int64, ctypes.POINTER(ResultInfo)],
    "DBUpdate_GetResultText": [ctypes.c_int64, ctypes.c_int32] + _TEXT_OUT,
    "DBUpdate_GetDiagnostic": [ctypes.c_int64, ctypes.c_int32] + _TEXT_OUT,
    "DBUpdate_ResultDestroy": [ctypes.c_int64],
    "DBUpdate_EnumeratePorts": [PORT_CALLBACK, ctypes.c_void_p],
}


def _names():
    if sys.platform == "win32":
        return ["Corvane.dll"]
    if sys.platform == "darwin":
        return ["libCorvane.dylib"]
    return ["libCorvane.so", "libCorvane.so.2"]


def candidates():
    """The library files to try, in order. CORVANE_LIBRARY, when set, is the only candidate.

    Every candidate but the system loader's own search is an absolute path, and on Windows there
    is no such search at all: a DLL is never picked up from PATH or the current directory.
    """
    chosen = os.environ.get("CORVANE_LIBRARY")
    if chosen:
        return [chosen]
    here = Path(__file__).resolve().parent
    # A wheel carries the library inside the package.
    found = [str(here / name) for name in _names()]
    # Running from a source tree (bindings/python/corvane): the tree's default build.
    root = here.parents[2]
    if (here.parent / "pyproject.toml").is_file() and (root / "CMakeLists.txt").is_file():
        found += [str(root / "build" / "default" / name) for name in _names()]
    # Installed on Linux: the loader's own search (its cache, LD_LIBRARY_PATH, the default directories).
    if sys.platform != "win32":
        found += [name for name in reversed(_names())]
    return found


_lib = None
_lib_lock = threading.Lock()
# Keep the folders of the DLLs tried in a Windows process's DLL search path (the handles keep them there).
_dll_directories = []


def lib():
    """The loaded library with its prototypes set; loaded on first use."""
    global _lib
    with _lib_lock:
        if _lib is None:
            _lib = _load()
        return _lib


def _open(path):
    if sys.platform == "win32" and os.path.isabs(path) and hasattr(os, "add_dll_directory"):
        # DLLs the library itself imports are then found beside it too (an absolute path already
        # makes Windows search the DLL's own folder first).
        _dll_directories.append(os.add_dll_directory(os.path.dirname(path)))
    return ctypes.CDLL(path)


def _load():
    tried = []
    for path in candidates():
        if os.sep in path and not os.path.exists(path):
            tried.append(f"{path} (no such file)")
            continue
        try:
            loaded = _open(path)
        except OSError as e:
            tried.append(f"{path} ({e})")
            continue
        for name, argtypes in _PROTOTYPES.items():
            function = getattr(loaded, name)
            function.argtypes = argtypes
            function.restype = ctypes.c_int32
        return loaded
    raise OSError("the Corvane library was not found; set CORVANE_LIBRARY to its path. Tried: "
                  + "; ".join(tried))


def last_error():
    """The calling thread's last failure message."""
    required = ctypes.c_size_t(0)
    lib().VX640Net_GetLastError(None, 0, ctypes.byref(required))
    buffer = ctypes.create_string_buffer(max(required.value, 1))
    if lib().VX640Net_GetLastError(buffer, len(buffer), ctypes.byref(required)) != 0:
        return ""
    return buffer.value.decode("utf-8", "replace")


# The step each export performs, in the words of an error's summary.
OPERATIONS = {
    "VX640Net_ManagerCreate": "creating a device manager",
    "VX640Net_ManagerDiscover": "searching the serial ports for devices",
    "VX640Net_ManagerConnect": "connecting",
    "VX640Net_DeviceGetInfo": "reading the device information",
    "VX640Net_DeviceClose": "closing the device",
    "VX640_GetSensorInfo": "reading the sensor information",
    "VX640_GetAcquisitionParameters": "reading the acquisition parameters",
    "VX640_SetAcquisitionParameters": "storing the acquisition parameters",
    "VX640_ReadSpectraOnce": "reading a spectrum",
    "VX640_ReadSpectra": "the continuous acquisition",
    "VX640_StopReading": "stopping the acquisition",
    "VX640_GetTemperature": "reading the temperature",
    "QB730_GetLedDuty": "reading the LED duties",
    "QB730_SetLedDuty": "writing an LED duty",
    "QB730_GetSerialNumber": "reading the board's serial number",
    "DBUpdate_EnumeratePorts": "listing the serial ports",
    "DBUpdate_LoadPackage": "loading the firmware package",
    "DBUpdate_Query": "querying the board firmware",
    "DBUpdate_Update": "updating the board firmware",
}


def check(code, operation=None):
    """Raises the error class of a failed call's result code, with this thread's message."""
    if code != 0:
        raise errors.from_code(code, last_error(), operation)


def call(name, *args, where=None):
    """Calls an export and raises on failure; ``where`` (a port) goes into the error's summary."""
    code = getattr(lib(), name)(*args)
    if code != 0:
        operation = OPERATIONS.get(name, name)
        if where:
            operation += f" ({where})"
        check(code, operation)


def text(name, *args, where=None):
    """Calls a text-output export with the two-call pattern and returns the text."""
    function = getattr(lib(), name)
    required = ctypes.c_size_t(0)
    capacity = 256
    while True:
        buffer = ctypes.create_string_buffer(capacity)
        code = function(*args, buffer, capacity, ctypes.byref(required))
        if code == errors.InsufficientBufferError.code and required.value > capacity:
            capacity = required.value
            continue
        if code != 0:
            operation = OPERATIONS.get(name, name)
            check(code, f"{operation} ({where})" if where else operation)
        return buffer.value.decode("utf-8")


def encode(value):
    return None if value is None else os.fsencode(value) if isinstance(value, os.PathLike) else value.encode("utf-8")


def decode(field):
    return bytes(field).split(b"\0", 1)[0].decode("utf-8", "replace")
