# make test   - install missing packages, configure, build, run every test (ctest)
# make demo   - build, then drive simulated devices with the corvane tool (spectrum.csv, spectrum.svg)
# make examples - build and run the example host programs (the device demo against corvane-sim)
# make asan / make tsan - the test suite under the sanitizers
# make tsan-stress - the connection and discovery stress test under ThreadSanitizer
# make bench  - build and run the benchmarks
# make fuzz   - build the fuzz targets and run each briefly on its seed corpus
# make test-arm64 - the ARM64 cross build, every test run under qemu-aarch64
# make test-windows - cross-build Corvane.dll and its tests, run them under wine
# make soak   - acquisitions, settings, stops and board writes from several threads against
#               simulators that inject faults, for SOAK_SECONDS (default 600)
# make memcheck - the ABI tests under valgrind memcheck
# make format / make format-check - apply / check the C and C++ style (.clang-format)
# make lint   - clang-tidy's curated checks (.clang-tidy) on src/ and tools/
# make dist   - the release artefacts in dist/: Debian packages for amd64 and arm64, the Windows
#               x64 kit, the Python wheels (manylinux x86_64 and aarch64, win_amd64), SHA256SUMS
# make test-dist - the artefacts in dist/ installed and used as a user would (after make dist)
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 20
SOAK_SECONDS ?= 600

.PHONY: deps build test demo examples asan tsan tsan-stress bench fuzz soak memcheck test-arm64 dist test-dist clean format format-check lint

deps:
	@scripts/setup-deps.sh

build: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

test: build
	ctest --preset default

DEMO_DIR ?= build/demo

demo: build
	@scripts/demo.sh build/default $(DEMO_DIR)

examples: build
	./build/default/examples/protocol_demo
	scripts/run-device-demo.sh build/default

asan: deps
	cmake --workflow --preset asan

tsan: deps
	cmake --workflow --preset tsan

# Builds only the end-to-end tests (the whole library and the simulators) and runs the stress
# test; a race report fails it (ThreadSanitizer's exit status).
tsan-stress: deps
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS) --target test_e2e
	ctest --preset tsan --no-tests=error -R '^ConnectionStress\.'

bench: build
	@for b in build/default/bench/*_bench; do echo "== $$b"; $$b; done
	@if [ -x build/default/bench/peer_compare ]; then echo "== build/default/bench/peer_compare"; build/default/bench/peer_compare; fi
	@echo "== bench/python_vs_c/python_vs_c.py"; python3 bench/python_vs_c/python_vs_c.py build/default
	@echo "== corvane-sim self-test --wire 115200"; build/default/sim/corvane-sim self-test --wire 115200
	@if [ -x build/default/bench/serve_compare ]; then echo "== build/default/bench/serve_compare"; build/default/bench/serve_compare; fi

fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	@scripts/run-fuzz.sh build/fuzz $(FUZZ_SECONDS)

test-arm64:
	@scripts/setup-deps.sh --arm64
	cmake --preset arm64
	cmake --build --preset arm64 -j $(JOBS)
	ctest --preset arm64

# The serial tests of the Windows build talk to the host build's simulators (corvane-sim) on
# pseudo-terminals that wine maps to COM ports; the host's browser test (test_view) opens the view
# that the Windows build's corvane.exe serves.
.PHONY: test-windows
test-windows: deps
	@scripts/setup-deps.sh --windows
	cmake --preset default
	cmake --build --preset default -j $(JOBS) --target corvane-sim test_view
	cmake --preset windows
	cmake --build --preset windows -j $(JOBS)
	scripts/run-windows-tests.sh

# Definite leaks, invalid accesses and uses of uninitialised values fail the run; what the
# library keeps for the life of the process (its tables) is reachable and passes.
memcheck: build
	valgrind --error-exitcode=1 --suppressions=tests/abi/valgrind.supp --leak-check=full --errors-for-leak-kinds=definite,indirect \
	  --show-leak-kinds=definite,indirect --num-callers=30 ./build/default/tests/test_abi

soak: build
	./build/default/tests/corvane-soak $(SOAK_SECONDS)

# Needs the cross toolchains of both targets (and PCRE2 built for mingw).
dist: deps
	@scripts/setup-deps.sh --arm64
	@scripts/setup-deps.sh --windows
	JOBS=$(JOBS) packaging/make-dist.sh

# The simulator the artefacts are tested against is the host build's corvane-sim.
test-dist: deps
	@scripts/setup-deps.sh --arm64
	@scripts/setup-deps.sh --windows
	cmake --preset default
	cmake --build --preset default -j $(JOBS) --target corvane-sim
	cd dist && sha256sum --check --strict --quiet SHA256SUMS
	tests/dist/debs_test.sh dist .
	tests/dist/windows_kit_test.sh dist . build/dist-windows/wineprefix
	tests/dist/wheels_test.sh dist .

clean:
	rm -rf build dist

# The C and C++ sources the style covers: everything tracked, headers included.
FORMAT_FILES = $(shell git ls-files '*.cpp' '*.hpp' '*.c' '*.h')

format: deps
	clang-format-14 -i $(FORMAT_FILES)

format-check: deps
	clang-format-14 --dry-run --Werror $(FORMAT_FILES)

# The host build's compile commands (g++'s; clang-tidy passes over the warning options it does
# not know); the library's and the tool's sources.
lint: deps
	cmake --preset default
	run-clang-tidy-14 -p build/default -j $(JOBS) -quiet -extra-arg=-Wno-unknown-warning-option \
	  '^$(CURDIR)/(src|tools)/.*\.cpp$$'
