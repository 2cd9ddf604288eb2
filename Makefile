# make test   - install missing packages, configure, build, run every test (ctest)
# make demo   - build, then drive simulated devices with the corvane tool (spectrum.csv, spectrum.svg)
# make examples - build and run the example host programs (the device demo against corvane-sim)
# make asan / make tsan - the test suite under the sanitizers
# make tsan-stress - the connection and discovery stress test under ThreadSanitizer
# make bench  - build and run the benchmarks
# make fuzz   - build the fuzz targets and run each briefly on its seed corpus
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 20

.PHONY: deps build test demo examples asan tsan tsan-stress bench fuzz clean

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

fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	@scripts/run-fuzz.sh build/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build
