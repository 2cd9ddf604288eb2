"""The spectrometer and board API against the simulators."""

import os
import subprocess
import sys
import textwrap

import pytest

import corvane
from conftest import BINDING_DIR, run_python


def test_spectrum_uses_the_integration_time_set(devices):
    with corvane.Spectrometer.connect(devices["VX640"]) as s:
        assert s.serial_number == "VX640SIM0001"
        s.integration_time_us = 20000
        assert s.integration_time_us == 20000
        spectrum = s.spectrum()
        assert spectrum.integration_time_us == 20000
        assert len(spectrum) == s.sensor.pixel_count
        wavelengths, intensities = spectrum
        assert len(wavelengths) == len(intensities) == len(spectrum.raw)
        assert all(a < b for a, b in zip(wavelengths, wavelengths[1:]))
        peak = max(range(len(intensities)), key=lambda i: intensities[i])
        assert spectrum.peak_wavelength == pytest.approx(wavelengths[peak])
        assert spectrum.serial_number == "VX640SIM0001"
        assert s.spectrum().sequence == spectrum.sequence + 1


# Values the device would clamp, or that ctypes would wrap or truncate, are refused with the range.
REFUSED = [
    ("integration_time_us", 0, ValueError), ("integration_time_us", -5, ValueError),
    ("integration_time_us", 2**63, ValueError), ("integration_time_us", "20000", TypeError),
    ("integration_time_us", 20000.7, TypeError), ("integration_time_us", True, TypeError),
    ("average_times", 0, ValueError), ("average_times", 500, ValueError), ("average_times", 2**32 + 3, ValueError),
    ("smoothing", -1, ValueError), ("smoothing", 99, ValueError), ("smoothing", 2.0, TypeError),
]


def test_out_of_range_and_non_integer_values_are_refused_and_change_nothing(devices):
    with corvane.Spectrometer.connect(devices["VX640"]) as s:
        s.integration_time_us, s.average_times, s.smoothing = 20000, 2, 1
        sensor = s.sensor
        for name, value, error in REFUSED:
            with pytest.raises(error) as caught:
                setattr(s, name, value)
            assert name in str(caught.value)
            if error is ValueError:
                assert "between" in str(caught.value)
        assert (s.integration_time_us, s.average_times, s.smoothing) == (20000, 2, 1)
        # The limits themselves are stored as given.
        for name, value in (("integration_time_us", sensor.min_exposure_us), ("integration_time_us",
                            sensor.max_exposure_us), ("average_times", 128), ("smoothing", 10)):
            setattr(s, name, value)
            assert getattr(s, name) == value


def test_each_acquisition_property_writes_its_own_field(devices):
    names = ("integration_time_us", "average_times", "smoothing")
    with corvane.Spectrometer.connect(devices["VX640"]) as s:
        s.integration_time_us, s.average_times, s.smoothing = 20000, 2, 1
        for name, value in (("integration_time_us", 25000), ("average_times", 3), ("smoothing", 4)):
            before = {n: getattr(s, n) for n in names}
            setattr(s, name, value)
            assert {n: getattr(s, n) for n in names} == {**before, name: value}


def test_arrays_are_numpy_when_it_is_installed_and_lists_otherwise(devices):
    numpy = pytest.importorskip("numpy")
    with corvane.Spectrometer.connect(devices["VX640"]) as s:
        spectrum = s.spectrum()
    assert isinstance(spectrum.wavelengths, numpy.ndarray) and spectrum.intensities.dtype == numpy.int32
    assert spectrum.intensities.flags.writeable and spectrum.intensities.flags.owndata
    # The same in an interpreter that cannot import numpy.
    script = textwrap.dedent(f"""
        import sys
        sys.modules["numpy"] = None
        sys.path.insert(0, {str(BINDING_DIR)!r})
        import corvane
        with corvane.Spectrometer.connect({devices["VX640"]!r}) as s:
            spectrum = s.spectrum()
            streamed = list(s.stream(count=2))
        assert type(spectrum.wavelengths) is list and type(spectrum.intensities) is list, spectrum
        assert all(type(x.raw) is list and len(x.raw) == len(spectrum) for x in streamed)
        assert streamed[0].wavelengths == spectrum.wavelengths
        print(len(spectrum))
    """)
    result = run_python(script)
    assert result.returncode == 0, result.stderr
    assert int(result.stdout) == len(spectrum)


def test_stream_delivers_in_order_and_stops_when_left(devices):
    with corvane.Spectrometer.connect(devices["VX640"]) as s:
        s.integration_time_us = 1000
        sequences = []
        for spectrum in s.stream():
            sequences.append(spectrum.sequence)
            if len(sequences) == 3:
                break
        assert sequences == sorted(sequences) and len(set(sequences)) == 3
        # Leaving the loop ended the acquisition: the device takes a single shot again.
        s.spectrum()
        assert len(list(s.stream(count=2))) == 2
        s.spectrum()


def test_errors_carry_the_result_code_and_the_library_message(devices):
    with pytest.raises(corvane.PortError) as caught:
        corvane.Spectrometer.connect("/dev/corvane-test-no-such-port")
    assert caught.value.code == 8 and "/dev/corvane-test-no-such-port" in caught.value.message
    assert isinstance(caught.value, corvane.CorvaneError) and isinstance(caught.value, OSError)
    with corvane.Spectrometer.connect(devices["VX640"]) as s:
        stream = s.stream()
        next(stream)
        # A single shot while the continuous acquisition runs: the device is busy.
        with pytest.raises(corvane.BusyError) as caught:
            s.spectrum()
        assert caught.value.code == 5 and caught.value.message
        stream.close()
        closed = s.handle
    with corvane.Board.connect(devices["QB730"]) as board:
        before = board.duties()
        for channel, value, error in ((0, 1001, ValueError), (0, -1, ValueError), (2**32 + 2, 777, ValueError),
                                      (4, 0, ValueError), ("1", 10, TypeError), (0, 10.5, TypeError)):
            with pytest.raises(error):
                board.set_duty(channel, value)
        assert board.duties() == before
    # A closed device's handle is gone.
    with pytest.raises(corvane.InvalidHandleError):
        corvane._library.call("VX640Net_DeviceClose", closed)


def test_board_leds(devices):
    with corvane.Board.connect(devices["QB730"]) as board:
        assert board.serial_number == "QB730SIM0001"
        board.led[2].duty = 500
        assert board.led[2].duty == 500
        board.led[2].duty = 0
        assert board.duties()[2] == 0
        assert len(board.led) == 4


def test_discovery_finds_the_devices_on_usb_serial_ports():
    # corvane-sim run gives the command the simulators as USB serial adapters, where the system's
    # port list (and so discovery) sees them.
    script = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {str(BINDING_DIR)!r})
        import corvane
        print(sorted(port.name for port in corvane.ports()))
        for device in corvane.discover():
            print(device.kind, device.port, device.serial_number)
        with corvane.Spectrometer.first() as s:
            print(repr(s))
    """)
    result = subprocess.run([os.environ["CORVANE_SIM"], "run", "--vx640", "1", "--qb730", "1", "--console", "0",
                             "--", sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    if result.returncode == 125:
        pytest.skip("no private mount namespace here: " + result.stderr.strip())
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert "/dev/ttyUSB0" in lines[0] and "/dev/ttyUSB1" in lines[0]
    assert lines[1:3] == ["spectrometer /dev/ttyUSB0 VX640SIM0001", "board /dev/ttyUSB1 QB730SIM0001"]
    assert lines[3] == "<Spectrometer VX640SIM0001 on /dev/ttyUSB0>"


def test_discovery_lists_a_connected_device(devices):
    # A pseudo-terminal is not in the system's port list, yet a device connected on one is listed.
    with corvane.Manager() as manager:
        with corvane.Spectrometer.connect(devices["VX640"], manager=manager):
            found = manager.discover("spectrometer")
    assert ("spectrometer", devices["VX640"], "VX640SIM0001") in [d[:3] for d in found]
