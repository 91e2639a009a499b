# One entry point for building, trying and testing Pelmora.
#   make demo    install what is missing, build, run the tool on the bundled sample
#   make test    install what is missing, build, run every test
#   make bench   time the tool on large masks

BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
PACKAGES   := libinsighttoolkit5-dev cmake ninja-build g++ make libgtest-dev

.PHONY: all deps build demo test sample clean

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

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	@mkdir -p examples/out
	$(BUILD)/Pelmora examples/sphere64.mha examples/out/sphere64
	@echo
	@echo "Distance map: examples/out/sphere64-ddm.mhd (voxel data in examples/out/sphere64-ddm.raw)"

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Regenerates the bundled sample mask.
sample: build
	$(BUILD)/makeSample examples/sphere64.mha

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) examples/out
