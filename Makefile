# Quick start: `make demo` loads the example directory, `make test` runs every test.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: setup build demo test test-sanitize test-tsan fuzz valgrind bench install clean

setup:
	@sh scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD) -DBUILD_TESTING=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	@sh scripts/demo.sh $(BUILD)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Records the configuration keeps until the process ends are not leaks: leak checks are off here.
test-sanitize:
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  $(MAKE) test BUILD=build-sanitize CMAKE_FLAGS=-DDBFORGE_SANITIZE=ON

# The threaded tests under ThreadSanitizer: the quick load, the decoding of a
# compressed input, the open-file and
# entry caches, the locks. The misuse test unlocks a mutex it does not hold on
# purpose, which the sanitizer reports. g++ 12's sanitizer stops with
# "unexpected memory mapping" where vm.mmap_rnd_bits is above 28 (some newer
# kernels): setarch -R runs the discovery and the tests without ASLR.
TSAN_TESTS ?= Quick|Rebuild|^DbCacheTest\.|^EntryCache\.|^Lock\.|^InputStreamTest\.|CompressedFixture
test-tsan: setup
	cmake -S . -B build-tsan -DDBFORGE_TSAN=ON >/dev/null
	setarch -R cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1 setarch -R ctest -R '$(TSAN_TESTS)' \
	  -E '^Lock\.MisuseAndNullHandlesReportFailure$$' --no-tests=error --output-on-failure -j $(JOBS)

# Fuzz targets (clang, libFuzzer with the sanitizers): each runs FUZZ_SECONDS.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60

fuzz:
	@sh scripts/setup.sh clang libclang-rt-14-dev
	@bash fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The example directory loaded under valgrind's memcheck (tests/valgrind.sh).
valgrind: build
	@sh scripts/setup.sh valgrind
	@sh tests/valgrind.sh $(BUILD)

# The benchmark: a Release build of its own, then bench/run.sh (SIZES, MEMORY... in its header).
BENCH_BUILD ?= build-release

bench:
	@sh scripts/setup.sh time
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target dbforge dbforge-dump gen-ldif write-limit
	@bash bench/run.sh $(BENCH_BUILD)

# Installs dbforge, dbforge-inspect, dbforge-dump and their manual pages (PREFIX defaults to /usr/local).
PREFIX ?= /usr/local
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# The Debian package: a Release build of its own without the tests, packed by CPack;
# deb-check lists it, unpacks it and loads the example directory with the unpacked programs.
DEB_BUILD ?= build-deb
.PHONY: deb deb-check

deb: setup
	cmake -S . -B $(DEB_BUILD) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
	cmake --build $(DEB_BUILD) -j $(JOBS)
	rm -f $(DEB_BUILD)/dbforge_*.deb
	cd $(DEB_BUILD) && cpack -G DEB

deb-check: deb
	@sh scripts/check_deb.sh $(DEB_BUILD)

clean:
	rm -rf build build-sanitize build-tsan build-fuzz build-release build-deb
