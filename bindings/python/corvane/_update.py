"""Board firmware: query the running version, send a .rbl package."""

import ctypes
import os
from typing import NamedTuple

from ._library import PROGRESS_CALLBACK, ResultInfo, UpdateOptions, call, encode, lib, text
from ._manager import cancel_handle
from ._values import integer

STAGES = ("querying", "entering_update", "transferring", "finishing_transfer", "waiting_for_device",
          "reconnecting", "verifying", "completed", "awaiting_manual_verification")
STATUSES = ("succeeded", "busy", "port_unavailable", "query_timeout", "unrecognized_reply", "handshake_timeout",
            "device_cancelled", "device_rejected", "transfer_failed", "reconnect_failed", "verification_failed",
            "result_unconfirmed", "cancelled", "awaiting_manual_verification")
OPERATIONS = ("unknown", "upgrade", "downgrade", "reflash")


class Progress(NamedTuple):
    stage: str
    bytes_done: int
    bytes_total: int
    can_cancel: bool
    message: str


class Report(NamedTuple):
    """The outcome of a query or update.

    ``status`` is one of STATUSES. An update that got its file across ends in
    "awaiting_manual_verification": the board stores and checks the firmware after the transfer,
    so the new version must be confirmed by querying the board once it has restarted.
    """

    status: str
    stage: str
    operation: str
    message: str
    firmware_version: str
    hardware_version: str
    board: str
    transfer_confirmed: bool
    device_accepted: bool
    manual_verification: bool
    diagnostics: list

    @property
    def ok(self):
        return self.status in ("succeeded", "awaiting_manual_verification")

    def __repr__(self):
        # The trace can run to thousands of lines: only its length here, the lines in .diagnostics.
        return (f"Report(status={self.status!r}, stage={self.stage!r}, operation={self.operation!r}, "
                f"firmware_version={self.firmware_version!r}, board={self.board!r}, "
                f"diagnostics=<{len(self.diagnostics)} lines>)")


def _name(table, index):
    return table[index] if 0 <= index < len(table) else str(index)


def _options(**overrides):
    options = UpdateOptions()
    options.struct_size = ctypes.sizeof(UpdateOptions)
    call("DBUpdate_GetDefaultOptions", ctypes.byref(options))
    for key, value in overrides.items():
        if not hasattr(options, key) or key == "struct_size":
            raise TypeError(f"unknown update option {key!r}")
        setattr(options, key, integer(key, value, -2**31, 2**31 - 1))
    return options


def _read_report(handle):
    try:
        info = ResultInfo()
        info.struct_size = ctypes.sizeof(ResultInfo)
        call("DBUpdate_GetResultInfo", handle, ctypes.byref(info))
        fields = [text("DBUpdate_GetResultText", handle, field) for field in range(4)]
        diagnostics = [text("DBUpdate_GetDiagnostic", handle, index) for index in range(info.diagnostic_count)]
        return Report(_name(STATUSES, info.status), _name(STAGES, info.stage), _name(OPERATIONS, info.operation),
                      fields[0], fields[1], fields[2], fields[3], bool(info.transfer_confirmed),
                      bool(info.device_accepted), bool(info.manual_verification), diagnostics)
    finally:
        lib().DBUpdate_ResultDestroy(handle)


_OPTIONS_DOC = """
    Keyword options (durations in milliseconds; the library's defaults where not given):
    ``terminator`` (DBUPDATE_TERMINATOR_* appended to console commands), ``query_timeout_ms``
    (the whole version query), ``idle_timeout_ms`` (silence that ends the version reply),
    ``start_timeout_ms`` (wait for the board to start the transfer), ``ack_timeout_ms`` (wait
    for the answer to each packet), ``max_retries`` (re-sends per packet, at most 100),
    ``data_block_size`` (transfer packet size, 128 or 1024) and ``device_wait_ms`` (time spent
    listening to the board after the transfer). An unknown name is a TypeError."""


def query(port, cancel=None, **options):
    """Asks the board firmware on ``port`` for its version and returns its Report."""
    report = ctypes.c_int64(0)
    port = os.fspath(port)
    call("DBUpdate_Query", encode(port), ctypes.byref(_options(**options)), cancel_handle(cancel),
         ctypes.byref(report), where=port)
    return _read_report(report.value)


def update(port, package, progress=None, cancel=None, **options):
    """Sends the .rbl file ``package`` to the board on ``port`` and returns its Report.

    ``progress``, when given, is called with a Progress on the updating thread before update()
    returns. An exception it raises cannot stop the update (the board may already be writing):
    the update runs to its end and update() then raises the first such exception, with the
    Report in its ``report`` attribute.
    """
    handle = ctypes.c_int64(0)
    port = os.fspath(port)
    call("DBUpdate_LoadPackage", os.fsencode(package), ctypes.byref(handle), where=os.fsdecode(package))
    try:
        failures = []

        def on_progress(stage, done, total, can_cancel, message, user):
            try:
                progress(Progress(_name(STAGES, stage), done, total, bool(can_cancel),
                                  (message or b"").decode("utf-8", "replace")))
            except BaseException as failure:  # ctypes would print and drop it
                failures.append(failure)

        callback = PROGRESS_CALLBACK(on_progress) if progress is not None else PROGRESS_CALLBACK()
        report = ctypes.c_int64(0)
        call("DBUpdate_Update", encode(port), handle.value, ctypes.byref(_options(**options)),
             cancel_handle(cancel), callback, None, ctypes.byref(report), where=port)
        result = _read_report(report.value)
        if failures:
            failures[0].report = result
            raise failures[0]
        return result
    finally:
        lib().DBUpdate_PackageDestroy(handle.value)


query.__doc__ += _OPTIONS_DOC
update.__doc__ += _OPTIONS_DOC
