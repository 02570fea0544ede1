# The two commands a new machine needs: `make demo` and `make test`. Every target first
# installs whatever Debian packages are missing.
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

BUILD_DIR := build
TEST_DIR := build-test
TSAN_DIR := build-tsan

# The Release build serves the demo, the install and the benchmarks: no test suites. The test
# build has a directory of its own and builds every suite.
CMAKE_RELEASE := cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DHX_TESTS=OFF
CMAKE_TEST := cmake -S . -B $(TEST_DIR) -DCMAKE_BUILD_TYPE=Debug \
	-DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DCMAKE_C_FLAGS_DEBUG="-g -O1" \
	-DHX_SANITIZE=ON -DHX_WERROR=ON -DHX_TESTS=ON

.PHONY: all deps build demo test tsan bench install clean

all: build

deps:
	@scripts/install-deps

build: deps
	@$(CMAKE_RELEASE) -DHX_BENCH=OFF >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

demo: build
	@scripts/demo $(BUILD_DIR)/bin

test: deps
	@$(CMAKE_TEST) >/dev/null
	@cmake --build $(TEST_DIR) -j $(JOBS)
	@cd $(TEST_DIR) && ctest -j $(JOBS) --output-on-failure --timeout 600

# The threaded suites under ThreadSanitizer, in a build directory of their own (it excludes
# AddressSanitizer). Any report fails the run: it ends its program with status 66, and every
# report, also one from a program a test started, is written to TSAN_REPORTS, which must stay
# empty. The suppressions cover only races inside third-party libraries.
CMAKE_TSAN := cmake -S . -B $(TSAN_DIR) -DCMAKE_BUILD_TYPE=Debug \
	-DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DCMAKE_C_FLAGS_DEBUG="-g -O1" \
	-DHX_TSAN=ON -DHX_WERROR=ON -DHX_TESTS=ON
TSAN_REPORTS := $(CURDIR)/$(TSAN_DIR)/tsan-reports
TSAN_OPTIONS_RUN := halt_on_error=1 exitcode=66 second_deadlock_stack=1 \
	suppressions=$(CURDIR)/tests/tsan.supp log_path=$(TSAN_REPORTS)/report

tsan: deps
	@$(CMAKE_TSAN) >/dev/null
	@cmake --build $(TSAN_DIR) -j $(JOBS) --target threaded-suites
	@rm -rf $(TSAN_REPORTS) && mkdir -p $(TSAN_REPORTS)
	@cd $(TSAN_DIR) && TSAN_OPTIONS="$(TSAN_OPTIONS_RUN)" \
		ctest -L threaded -j $(JOBS) --output-on-failure; status=$$?; \
	if [ -n "$$(ls -A $(TSAN_REPORTS))" ]; then \
		cat $(TSAN_REPORTS)/*; echo "ThreadSanitizer reported; the reports are in $(TSAN_REPORTS)" >&2; exit 1; \
	fi; exit $$status

bench: deps
	@$(CMAKE_RELEASE) -DHX_BENCH=ON >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)
	@scripts/bench $(BUILD_DIR)

install: build
	@cmake --install $(BUILD_DIR) --prefix "$(PREFIX)"

clean:
	@rm -rf $(BUILD_DIR) $(TEST_DIR) $(TSAN_DIR)

# Packaging: `make package` builds the Release tree and makes a Debian package of everything
# `make install` installs (program, library, headers, pkg-config and CMake files, udev rules,
# man page) in $(BUILD_DIR)/. Nothing is installed on this machine.
.PHONY: package
package: build
	@cd $(BUILD_DIR) && cpack -G DEB

# ---- fuzzing: every parser of outside bytes under libFuzzer (clang) for FUZZ_SECONDS each,
# over a scratch copy of its seed corpus; findings are kept in $(FUZZ_DIR)/findings/<target>/.
FUZZ_DIR := build-fuzz
FUZZ_SECONDS ?= 60
CMAKE_FUZZ := cmake -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DHX_FUZZ=ON -DHX_TESTS=OFF -DHX_BENCH=OFF

.PHONY: fuzz
fuzz: deps
	@$(CMAKE_FUZZ) >/dev/null
	@cmake --build $(FUZZ_DIR) -j $(JOBS) --target hx_fuzz_targets
	@scripts/fuzz $(FUZZ_DIR) $(FUZZ_SECONDS)
