"""Managers, cancellation and the port list: the pieces that spectrometers and boards share."""

import ctypes
import os
from typing import NamedTuple

from ._library import DeviceInfo, PORT_CALLBACK, call, decode, encode, lib

PROTOCOL_ANY, PROTOCOL_VX640, PROTOCOL_QB730 = 0, 1, 2
# One kind name per device type, as the corvane tool's JSON has them; the model names are
# accepted too.
_KINDS = {PROTOCOL_VX640: "spectrometer", PROTOCOL_QB730: "board"}
_PROTOCOLS = {None: PROTOCOL_ANY, "all": PROTOCOL_ANY, "spectrometer": PROTOCOL_VX640, "board": PROTOCOL_QB730,
              "VX640": PROTOCOL_VX640, "QB730": PROTOCOL_QB730}


class Port(NamedTuple):
    name: str
    description: str


class Device(NamedTuple):
    """A discovered device: its kind ("spectrometer" or "board"), port, serial number and firmware."""

    kind: str
    port: str
    serial_number: str
    firmware_version: str


def ports():
    """The serial ports the system lists, as (name, description) pairs."""
    found = []

    def on_port(name, description, user):
        found.append(Port(name.decode("utf-8", "replace"), (description or b"").decode("utf-8", "replace")))

    callback = PORT_CALLBACK(on_port)
    call("DBUpdate_EnumeratePorts", callback, None)
    return found


def device_from(info):
    return Device(_KINDS.get(info.protocol, str(info.protocol)), decode(info.port), decode(info.serial_number),
                  decode(info.firmware_version))


def new_device_info():
    info = DeviceInfo()
    info.struct_size = ctypes.sizeof(DeviceInfo)
    return info


class Cancel:
    """A cancellation handle: pass it to a long call and call cancel() from another thread."""

    def __init__(self):
        handle = ctypes.c_int64(0)
        call("VX640Net_CancelCreate", ctypes.byref(handle))
        self.handle = handle.value

    def cancel(self):
        call("VX640Net_CancelRequest", self.handle)

    def close(self):
        if self.handle:
            lib().VX640Net_CancelDestroy(self.handle)
            self.handle = 0

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def cancel_handle(cancel):
    return cancel.handle if cancel is not None else 0


class Manager:
    """A device manager; destroying it closes the devices connected through it."""

    def __init__(self, board_baud_rate=None, board_address=None):
        handle = ctypes.c_int64(0)
        call("VX640Net_ManagerCreate", ctypes.byref(handle))
        self.handle = handle.value
        if board_baud_rate is not None or board_address is not None:
            try:
                call("VX640Net_ManagerSetQB730Options", self.handle, board_baud_rate or 115200,
                     0x51 if board_address is None else board_address)
            except BaseException:
                self.close()
                raise

    def discover(self, kind=None, cancel=None):
        """Probes the free serial ports for devices of a kind ("spectrometer", "board", None for
        both). Pseudo-terminals (simulators) are never probed."""
        if kind not in _PROTOCOLS:
            raise ValueError(f"kind must be 'spectrometer', 'board' or None, not {kind!r}")
        count = ctypes.c_size_t(0)
        call("VX640Net_ManagerDiscover", self.handle, _PROTOCOLS[kind], cancel_handle(cancel), ctypes.byref(count))
        found = []
        for index in range(count.value):
            info = new_device_info()
            call("VX640Net_ManagerGetDevice", self.handle, index, ctypes.byref(info))
            found.append(device_from(info))
        return found

    def connect(self, protocol, port, serial_number=None, cancel=None):
        handle = ctypes.c_int64(0)
        port = os.fspath(port)
        call("VX640Net_ManagerConnect", self.handle, protocol, encode(port), encode(serial_number),
             cancel_handle(cancel), ctypes.byref(handle), where=port)
        return handle.value

    def close(self):
        if self.handle:
            lib().VX640Net_ManagerDestroy(self.handle)
            self.handle = 0

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def discover(kind=None, cancel=None):
    """The devices on the system's serial ports (see Manager.discover)."""
    with Manager() as manager:
        return manager.discover(kind, cancel)
