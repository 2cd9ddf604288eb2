#!/usr/bin/env python3
"""CPU per spectrum through the Python binding against the same calls from C.

Runs `spectrum()` and `stream()` in a Python process and the same single shots and continuous
acquisition in a C host (spectrum_host), against one simulated spectrometer, in alternating
rounds; prints the medians and the ratio Python / C for each.
Usage: python_vs_c.py BUILD_DIR [ROUNDS] [SPECTRA]
"""

import os
import statistics
import subprocess
import sys
from pathlib import Path

PYTHON = """
import resource, sys
sys.path.insert(0, {binding!r})
import corvane

def cpu():
    u = resource.getrusage(resource.RUSAGE_SELF)
    return (u.ru_utime + u.ru_stime) * 1e6

with corvane.Spectrometer.connect({port!r}) as s:
    s.integration_time_us, s.average_times = 1000, 1
    s.spectrum()
    start = cpu()
    if {mode!r} == "once":
        for _ in range({n}):
            s.spectrum()
    else:
        for _ in s.stream(count={n}):
            pass
    print("%.1f" % ((cpu() - start) / {n}))
"""


def main():
    build = Path(sys.argv[1]).resolve()
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    n = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    source = Path(__file__).resolve().parents[2]
    env = dict(os.environ, CORVANE_LIBRARY=str(build / "libCorvane.so"))
    sim = subprocess.Popen([str(build / "sim" / "corvane-sim"), "--vx640", "1", "--qb730", "0", "--console", "0",
                            "--exposure-scale", "0"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        port = None
        while port is None:
            words = sim.stdout.readline().split()
            if not words:
                sys.exit("corvane-sim ended before it printed its port")
            if words[0] == "VX640":
                port = words[1]
        host = str(build / "bench" / "spectrum_host")
        binding = str(source / "bindings" / "python")
        results = {}
        for mode in ("once", "stream"):
            py, c = [], []
            for _ in range(rounds):
                c.append(float(subprocess.run([host, port, mode, str(n)], check=True, capture_output=True,
                                              text=True, env=env).stdout))
                code = PYTHON.format(binding=binding, port=port, mode=mode, n=n)
                py.append(float(subprocess.run([sys.executable, "-c", code], check=True, capture_output=True,
                                               text=True, env=env).stdout))
            results[mode] = (statistics.median(py), statistics.median(c))
        for mode, (py, c) in results.items():
            call = "spectrum()" if mode == "once" else "stream()"
            print(f"python_{mode}_cpu_us_per_spectrum {py:.1f}  c_{mode}_cpu_us_per_spectrum {c:.1f}  "
                  f"python_over_c {py / c:.2f}   ({call}, {rounds} alternating rounds of {n}, medians)")
    finally:
        sim.stdin.close()
        sim.terminate()
        sim.wait(timeout=30)


if __name__ == "__main__":
    main()
