# Two entry points for a fresh Debian 12 machine:
#   make test   check the sources (scripts/checksrc), install missing packages,
#               build with ASan+UBSan, build the libraries and programs again
#               with -O2 -Werror, run every test
#   make fuzz   build the libFuzzer targets with clang (not run by CI)
#   make bench  build the benchmarks with -O2 and no sanitizers, and run them
#   make bench-drive  the drive benchmark: qbfs beside rclone mount and curl
#   make bench-import  the import benchmark: the import task beside curl
#   make bench-ui  the UI-server benchmark: the embedded HTTP server beside nginx
#   make bench-ui-start  the start benchmark: qbbrowser's first page beside chromium --app
#   make run    build the application and start it against the service
#               stand-in on loopback with a demo account (scripts/run-demo)
#   make bench-media  the media benchmark: previews and thumbnails beside
#               vipsthumbnail and djpeg
#   make bench-wan  the import task and qbfs beside rclone over an emulated
#               link of 50 ms and 100 Mbit/s (root; WANBENCH="--quick --case ls")
BUILD   ?= build
OPTBUILD ?= build-opt
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)
# Most tests wait on a peer, a browser or a timer rather than compute, so the
# suite runs three jobs a core; it is kept green at that load.
TESTJOBS ?= $(shell echo $$(( 3 * $(JOBS) )))

.PHONY: test run checksrc deps build build-opt fuzz bench bench-config bench-drive bench-import bench-ui bench-ui-start bench-media bench-wan clean

deps:
	@./scripts/install-deps

# Debug information of the sanitizer build. CI keeps only functions and line
# tables (-g1), all the sanitizers' reports name; that compiles and links the
# test programs about a tenth faster. A debugger wants the whole of -g.
DEBUGINFO ?= $(if $(filter true,$(CI)),-g1,-g)

# The test cases' own sources (tests/<folder>/*_test.cc, QB_TEST_CASE_FLAGS)
# keep AddressSanitizer but not UndefinedBehaviorSanitizer: its checks of the
# cases' own expressions (gtest's assertion templates, mostly) were a third
# of their compile, most of this build, and look at the cases rather than
# the code under test. The libraries, programs and test support keep both
# (only a header's inline function that a case compiles too may run as the
# case's copy). AddressSanitizer stays in the cases: a library that overruns
# a case's buffer, or keeps a pointer to its stack past its scope, is caught
# by the case's own instrumentation. Its checks there are calls into its
# runtime rather than code written out at each access: the same checks, and
# the cases' sources compile about a tenth faster (a case's own accesses
# are never what a suite spends its time on).
SANCASEFLAGS ?= -fno-sanitize=undefined --param=asan-instrumentation-with-call-threshold=0

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQB_SANITIZE=ON \
		-DCMAKE_C_FLAGS_DEBUG="$(DEBUGINFO)" -DCMAKE_CXX_FLAGS_DEBUG="$(DEBUGINFO)" \
		-DQB_TEST_CASE_FLAGS="$(SANCASEFLAGS)" >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

checksrc:
	@./scripts/checksrc

# The optimiser finds faults (buffer overruns, uninitialised reads) the Debug
# build never warns about. The tests are built here too, their cases' own
# sources at -O0 (QB_TEST_CASE_FLAGS); no benchmarks, which `make bench`
# builds at -O2.
build-opt: deps
	@cmake -S . -B $(OPTBUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
		-DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
		-DQB_TESTS=ON -DQB_TEST_CASE_FLAGS=-O0 -DQB_BENCH=OFF -DQB_WERROR=ON >/dev/null
	@cmake --build $(OPTBUILD) -j $(JOBS)

# The whole suite on both builds: the sanitizers find memory and undefined
# behaviour, the optimised build the races and timing assumptions that the
# sanitizers' slowness hides. Both run even when the first fails, so one run
# shows every failure; the target fails if either did, and then ends with
# the failures of both (scripts/test-summary).
test: checksrc build build-opt
	@rc=0; \
	rm -f $(BUILD)/Testing/Temporary/LastTestsFailed.log $(OPTBUILD)/Testing/Temporary/LastTestsFailed.log; \
	(cd $(BUILD) && ctest --output-on-failure -j $(TESTJOBS) --timeout 600) || rc=1; \
	(cd $(OPTBUILD) && ctest --output-on-failure -j $(TESTJOBS) --timeout 600) || rc=1; \
	[ $$rc -eq 0 ] || ./scripts/test-summary $(BUILD) $(OPTBUILD); \
	exit $$rc

# The programs alone (no tests), then the demo: the stand-in with its demo
# account, and qbbrowser in folders of the run's own.
run: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQB_SANITIZE=ON >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target qbbrowser qbbrowserconfig qbfs qbfsconfig
	@./scripts/run-demo $(BUILD)

fuzz: deps
	@CC=clang CXX=clang++ cmake -S . -B fuzz-build -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQB_FUZZ=ON >/dev/null
	@cmake --build fuzz-build -j $(JOBS)

bench-config:
	@./scripts/install-deps bench
	@cmake -S . -B bench-build -G Ninja -DCMAKE_BUILD_TYPE=Release \
		-DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" >/dev/null

# Options for bench/httpbench: HTTPBENCH="--cpus 2,3", "--only bulk", "--runs 9".
HTTPBENCH ?=
bench: bench-config
	@cmake --build bench-build -j $(JOBS) --target httpbench httpdriver
	@./bench-build/bench/httpbench $(HTTPBENCH)

bench-drive: bench-config
	@cmake --build bench-build -j $(JOBS) --target qbfs qbfsconfig
	@./bench/drivebench --build bench-build

bench-import: bench-config
	@cmake --build bench-build -j $(JOBS) --target importdriver
	@./bench/importbench --build bench-build

bench-ui: bench-config
	@cmake --build bench-build -j $(JOBS) --target uiserve
	@./bench/uibench --build bench-build

bench-ui-start: bench-config
	@cmake --build bench-build -j $(JOBS) --target qbbrowser qbbrowserconfig
	@./bench/uistartbench --build bench-build

bench-media: bench-config
	@cmake --build bench-build -j $(JOBS) --target previewdriver
	@./bench/mediabench --build bench-build

# Options for bench/wanbench: WANBENCH="--quick", "--case cat,cp", "--runs 1".
WANBENCH ?=
bench-wan: bench-config
	@cmake --build bench-build -j $(JOBS) --target qbfs qbfsconfig importdriver wanrelay
	@./bench/wanbench --build bench-build $(WANBENCH)

clean:
	rm -rf $(BUILD) $(OPTBUILD) fuzz-build bench-build
