# make test   - install missing packages, configure, build, run every test (ctest)
# make demo   - build and run the example host programs (the device demo against corvane-sim)
# make asan / make tsan - the test suite under the sanitizers
# make tsan-stress - the connection and discovery stress test under ThreadSanitizer
# make bench  - build and run the benchmarks
# make fuzz   - build the fuzz targets and run each briefly on its seed corpus
# make soak   - acquisitions, settings, stops and board writes from several threads against
#               simulators that inject faults, for SOAK_SECONDS (default 600)
# make memcheck - the ABI tests under valgrind memcheck
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 20
SOAK_SECONDS ?= 600

.PHONY: deps build test demo asan tsan tsan-stress bench fuzz soak memcheck clean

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

# Definite leaks, invalid accesses and uses of uninitialised values fail the run; what the
# library keeps for the life of the process (its tables) is reachable and passes.
memcheck: build
	valgrind --error-exitcode=1 --suppressions=tests/abi/valgrind.supp --leak-check=full --errors-for-leak-kinds=definite,indirect \
	  --show-leak-kinds=definite,indirect --num-callers=30 ./build/default/tests/test_abi

soak: build
	./build/default/tests/corvane-soak $(SOAK_SECONDS)

clean:
	rm -rf build
