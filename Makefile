# One entry point for building, trying and testing Pelmora.
#   make demo    install what is missing, build the tool and the drawer, run them on the bundled sample
#   make slurm-demo  the cohort recipe on a one-machine SLURM cluster
#   make test    install what is missing, build everything, run every test
#   make install install the tool, its manual page and the helper library under PREFIX
#   make bench   time the tool on large masks
#   make build   build everything make test runs: the tool, the tests, their instrumented copies
# The others build only what they run or install. The build tree is configured
# once; after that the build itself configures again when a CMakeLists.txt changes.

BUILD      ?= build
JOBS       ?= $(shell nproc)
# libtiff-dev: the tool's own TIFF reader (filters/common/TiffImageIO.h).
# libgdcm-tools: the toolkit's CMake files name the DICOM library's programs,
# and CMake warns at length about every one that is missing.
# python3-setuptools, python3-wheel, python3-venv: `pip install .` of the
# module, offline, into a virtual environment (pyproject.toml).
PACKAGES   := libinsighttoolkit5-dev libgdcm-tools libtiff-dev zlib1g-dev cmake ninja-build g++ make libgtest-dev \
  python3-dev pybind11-dev python3-pybind11 python3-numpy python3-setuptools python3-wheel python3-venv
# What the tests run besides the tool: the cohort recipes, a second MetaImage
# reader, the manual page's renderer and reader, the Python module's tests.
TEST_PACKAGES := parallel snakemake python3-vtk9 groff-base man-db slurm-wlm munge python3-pytest python3-nibabel
# What the cohort recipe needs on a one-machine SLURM cluster.
SLURM_PACKAGES := snakemake slurm-wlm munge
# The peer that make bench measures the tool against.
BENCH_PACKAGES := plastimatch
PREFIX     ?= /usr/local
# Any sanitizer report fails the fuzzer's run; the suppressions name the
# toolkit's own faults. (The instrumented programs of the tests have the same
# options compiled in: tests/sanitizers/options.cxx.)
SUPPRESSIONS := $(CURDIR)/tests/sanitizers
SANITIZER_OPTIONS := ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  LSAN_OPTIONS=suppressions=$(SUPPRESSIONS)/lsan.supp:print_suppressions=0 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:suppressions=$(SUPPRESSIONS)/ubsan.supp

.PHONY: all deps deps-test configure build tool demo slurm-demo test fuzz bench install sample clean

all: build

# Installs the Debian packages that are not there yet (as root, or via sudo).
deps:
	@missing=""; \
	for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  if [ "$$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi; \
	  $$sudo apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $$sudo apt-get install -y -qq $$missing; \
	fi

# Configured once: from then on the build reruns CMake itself when its files
# change.
$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# What the demo runs: the tool and the drawer of its picture; and the Python
# module, built into the build tree.
tool: configure
	cmake --build $(BUILD) -j $(JOBS) --target demoPrograms

demo: tool
	@mkdir -p examples/out
	$(BUILD)/Pelmora examples/sphere64.mha examples/out/sphere64
	$(BUILD)/drawDistanceMap examples/sphere64.mha examples/out/sphere64-ddm.mhd examples/out/sphere64-ddm.png
	@echo
	@echo "Distance map: examples/out/sphere64-ddm.mhd (voxel data in examples/out/sphere64-ddm.raw)"
	@echo "Picture:      examples/out/sphere64-ddm.png"

# The cohort recipe through SLURM on a one-machine cluster of its own; the
# daemons run as root, hence sudo when not root.
slurm-demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target Pelmora makeSample makeBenchMask
	@$(MAKE) --no-print-directory deps PACKAGES="$(SLURM_PACKAGES)"
	@if [ "$$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi; \
	$$sudo bash examples/cohort/slurm/demo.sh $(BUILD)

# After deps, so that two apt-get runs never wait for each other's lock.
deps-test: deps
	@$(MAKE) --no-print-directory deps PACKAGES="$(TEST_PACKAGES)"

# Every test against the tool as released, and the tests of the tool's code
# (named sanitized.*) once more against its code built with AddressSanitizer
# and UndefinedBehaviorSanitizer, where any report fails the run. The tests
# that compute run JOBS at a time; the few that mostly wait on daemons and
# polls (labelled `waiting`, pelmora_discover_tests in CMakeLists.txt) run
# beside them in a ctest of their own, WAITING_TESTS at a time, whose report
# follows the other's.
# A test that hangs fails after TEST_TIMEOUT seconds (the longest take about a
# minute and a half on a loaded machine) rather than ctest's default 25 minutes.
WAITING_TESTS ?= 3
TEST_TIMEOUT ?= 600
test: build deps-test
	ctest --test-dir $(BUILD) --output-on-failure --timeout $(TEST_TIMEOUT) -L '^waiting$$' \
	  -j $(WAITING_TESTS) >$(BUILD)/waiting-tests.log 2>&1 & waiting=$$!; \
	ctest --test-dir $(BUILD) --output-on-failure --timeout $(TEST_TIMEOUT) -LE '^waiting$$' \
	  -j $(JOBS); computing=$$?; \
	wait $$waiting; waited=$$?; cat $(BUILD)/waiting-tests.log; \
	[ $$computing -eq 0 ] && [ $$waited -eq 0 ]

# Fuzzes the clean-up, the closing and the distance map for FUZZ_SECONDS
# (clang's libFuzzer; not part of make test). Crashes land in build-fuzz/.
FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 120
$(FUZZ_BUILD)/build.ninja: | deps
	@command -v clang++ >/dev/null || { $(MAKE) --no-print-directory deps PACKAGES="clang"; }
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DPELMORA_FUZZ=ON -DPELMORA_BUILD_TESTS=OFF

fuzz: deps $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) --target pelmoraFuzz -j $(JOBS)
	@mkdir -p $(FUZZ_BUILD)/corpus
	cd $(FUZZ_BUILD) && $(SANITIZER_OPTIONS) ./pelmoraFuzz -max_total_time=$(FUZZ_SECONDS) \
	  -max_len=2000 -jobs=$(JOBS) -workers=$(JOBS) corpus

# Times the tool against the I/O floor and the peer distance-map tool
# (plastimatch, installed when missing) on large masks.
bench: configure
	@$(MAKE) --no-print-directory deps PACKAGES="$(BENCH_PACKAGES)"
	cmake --build $(BUILD) -j $(JOBS) --target Pelmora makeBenchMask ioFloor tightFloor distanceMapTimes
	python3 bench/compare.py $(BUILD)

# `installed` (CMakeLists.txt) is what cmake --install copies.
install: configure
	cmake --build $(BUILD) -j $(JOBS) --target installed
	cmake --install $(BUILD) --prefix $(PREFIX)

# Regenerates the bundled sample mask.
sample: configure
	cmake --build $(BUILD) -j $(JOBS) --target makeSample
	$(BUILD)/makeSample examples/sphere64.mha

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD) examples/out build-pip
