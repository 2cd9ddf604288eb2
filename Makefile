# make test   - install missing packages, configure, build, run every test (ctest)
# make demo   - build and run the example host programs (the device demo against corvane-sim)
# make asan / make tsan - the test suite under the sanitizers
# make bench  - build and run the benchmarks
# make fuzz   - build the fuzz targets and run each briefly on its seed corpus
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 20

.PHONY: deps build test demo asan tsan bench fuzz clean

deps:
	@scripts/setup-deps.sh

build: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

test: build
	ctest --preset default

demo: build
	./build/default/examples/protocol_demo
	scripts/run-device-demo.sh build/default

asan: deps
	cmake --workflow --preset asan

tsan: deps
	cmake --workflow --preset tsan

bench: build
	@for b in build/default/bench/*_bench; do echo "== $$b"; $$b; done

fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	@scripts/run-fuzz.sh build/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build
