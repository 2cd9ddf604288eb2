"""What a user of the binding meets: English errors with the library's words kept, checked
arguments, readable objects, per-spectrum facts, and streams that end cleanly."""

import datetime

import pytest

import corvane


def test_a_failure_explains_itself_in_english_and_keeps_the_library_text():
    with pytest.raises(corvane.PortError) as caught:
        corvane.Spectrometer.connect("/dev/corvane-test-no-such-port")
    error = caught.value
    assert error.summary.startswith("Connecting (/dev/corvane-test-no-such-port) failed: the port could not be used")
    assert "no other program holds it" in error.summary
    assert error.library_message == error.message and "/dev/corvane-test-no-such-port" in error.message
    assert str(error) == f"{error.summary} [library: {error.message}] (VX640NET_IO_ERROR, code 8)"


def test_a_device_refusal_names_the_device_fields():
    error = corvane.errors.from_code(10, "VX640 设备 0x01 拒绝命令：功能码 0x86，错误码 0x0004。", "writing a value")
    assert isinstance(error, corvane.DeviceError)
    assert error.summary.startswith("Writing a value failed: the device refused the request "
                                    "(device 0x01, function 0x86, error code 0x0004)")
    assert error.library_message == "VX640 设备 0x01 拒绝命令：功能码 0x86，错误码 0x0004。"


@pytest.mark.parametrize("port, serial, error", [(None, None, TypeError), (5, None, TypeError),
                                                 ("/dev/x", 123, TypeError)])
def test_connect_checks_its_argument_types(port, serial, error):
    with pytest.raises(error):
        corvane.Spectrometer.connect(port, serial)


def test_a_wrong_serial_number_says_it_does_not_match(devices):
    with pytest.raises(corvane.NotFoundError) as caught:
        corvane.Spectrometer.connect(devices["VX640"], serial_number="NOT-THIS-ONE")
    assert f"on {devices['VX640']} does not have serial number 'NOT-THIS-ONE'" in caught.value.summary
    assert caught.value.library_message == "Device serial number changed."


def test_objects_read_well(devices, console, make_rbl):
    with corvane.Spectrometer.connect(devices["VX640"]) as s:
        assert repr(s) == f"<Spectrometer VX640SIM0001 on {devices['VX640']}>"
        spectrum = s.spectrum()
        assert repr(spectrum).startswith(f"<Spectrum #{spectrum.sequence} at ")
    assert repr(s) == "<Spectrometer (closed)>"
    with corvane.Board.connect(devices["QB730"]) as board:
        assert repr(board) == f"<Board QB730SIM0001 on {devices['QB730']}>"
    report = corvane.update(console, make_rbl(bytes(range(256)) * 8, "1.1.0"))
    assert report.diagnostics and f"diagnostics=<{len(report.diagnostics)} lines>" in repr(report)
    assert all(line not in repr(report) for line in report.diagnostics if len(line) > 30)


def test_update_options_are_checked():
    with pytest.raises(TypeError):
        corvane.query("/dev/corvane-test-no-such-port", no_such_option=1)
    with pytest.raises(ValueError):
        corvane.query("/dev/corvane-test-no-such-port", query_timeout_ms=2**32 + 5)
    assert "query_timeout_ms" in corvane.update.__doc__ and "ack_timeout_ms" in corvane.query.__doc__


def test_each_spectrum_carries_host_time_sequence_and_saturation(devices):
    with corvane.Spectrometer.connect(devices["VX640"]) as s:
        s.integration_time_us, s.average_times = 1000, 1
        before = datetime.datetime.now(datetime.timezone.utc)
        first, second = s.spectrum(), s.spectrum()
        assert before <= first.time <= second.time <= datetime.datetime.now(datetime.timezone.utc)
        assert first.time.tzinfo is datetime.timezone.utc and second.sequence == first.sequence + 1
        assert first.full_scale == (1 << first.ad_resolution) - 1
        assert not first.saturated and first.saturated_pixels == 0
        s.integration_time_us = 200000
        bright = s.spectrum()
        assert bright.saturated and bright.saturated_pixels == sum(1 for v in bright.raw if v >= bright.full_scale)
        assert max(bright.raw) == bright.full_scale


@pytest.mark.parametrize("count, error", [("3", TypeError), (2.5, TypeError), (-1, ValueError)])
def test_stream_checks_its_count_before_it_starts(devices, count, error):
    with corvane.Spectrometer.connect(devices["VX640"]) as s:
        with pytest.raises(error):
            s.stream(count=count)
        assert list(s.stream(count=0)) == []
        s.spectrum()  # nothing was started


def test_closing_while_streaming_stops_the_stream_and_keeps_the_users_exception(devices):
    with corvane.Spectrometer.connect(devices["VX640"]) as s:
        s.integration_time_us = 1000
        stream = s.stream()
        next(stream)
        s.close()
        assert s.handle == 0 and list(stream) == []
    class Mine(Exception):
        pass
    with pytest.raises(Mine):
        with corvane.Spectrometer.connect(devices["VX640"]) as s:
            for _ in s.stream():
                raise Mine()
    with pytest.raises(Mine):
        with corvane.Spectrometer.connect(devices["VX640"]) as s:
            stream = s.stream()
            next(stream)
            raise Mine()
    # The device is free again: nothing was left running on it.
    with corvane.Spectrometer.connect(devices["VX640"]) as s:
        s.spectrum()
