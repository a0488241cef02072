# Every entry point runs scripts/bootstrap first so a fresh machine needs nothing else.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all bootstrap configure build frontend test run desktop bench model package clean fuzz-build fuzz

all: build

bootstrap:
	@scripts/bootstrap

# ccache, where installed, lets several checkouts share one compile cache.
CCACHE := $(shell command -v ccache 2>/dev/null)
export CCACHE_BASEDIR := $(abspath $(CURDIR)/..)
export CCACHE_NOHASHDIR := 1

# WERROR=1 turns compiler warnings into errors (CI sets it).
WERROR ?=

configure: bootstrap
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_WERROR=$(if $(WERROR),ON,OFF) \
	  $(if $(CCACHE),-DCMAKE_CXX_COMPILER_LAUNCHER=$(CCACHE) -DCMAKE_C_COMPILER_LAUNCHER=$(CCACHE)) >/dev/null

frontend: bootstrap
	@if [ -f frontend/package.json ]; then scripts/build-frontend; fi

build: configure frontend
	@cmake --build $(BUILD) -j$(JOBS)

# The fuzz targets are built apart with clang (libFuzzer); `make test` runs each briefly.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60

fuzz-build: bootstrap
	@CC=clang CXX=clang++ cmake -S fuzz -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  $(if $(CCACHE),-DCMAKE_CXX_COMPILER_LAUNCHER=$(CCACHE) -DCMAKE_C_COMPILER_LAUNCHER=$(CCACHE)) >/dev/null
	@cmake --build $(FUZZ_BUILD) -j$(JOBS)

# Every target for FUZZ_SECONDS each (make fuzz FUZZ_SECONDS=1800), or only FUZZ_TARGETS.
fuzz: fuzz-build
	@fuzz/run $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

test: build fuzz-build
	@cd $(BUILD) && ctest --output-on-failure -j$(JOBS) --timeout 600

run: build
	./$(BUILD)/velmora-server

desktop: build
	./$(BUILD)/velmora

# The Debian package, written to $(BUILD)/package/velmora_<version>_<arch>.deb.
package: build
	@cd $(BUILD) && cpack --config CPackConfig.cmake

bench: build
	@if [ -x bench/run ]; then bench/run $(BUILD); else echo "no benchmarks"; fi

model: build
	@if [ -x scripts/train-model ]; then scripts/train-model $(BUILD); fi

clean:
	rm -rf $(BUILD)
