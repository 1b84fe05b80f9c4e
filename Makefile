# Front end over the two CMake builds: build/target (cross, the boot image) and
# build/host (unit tests, QEMU scenarios, benchmarks).
#   make demo                          set up, build the image around the probe kernel, boot it in QEMU
#   make test                          set up, build everything, run every test
#   make image KERNEL=<file> OUT=<file> [EXTRA_SIZE=<n>] [BASELINE=<arch>] [V=1]   image around any kernel
#   make image XZ=<file.xz> OUT=<file> [...]                                      image around a ready XZ stream
#   make bench                         benchmarks
#   make fuzz [FUZZ_SECONDS=<n>] [FUZZ_WORKERS=<n>] [FUZZ_TARGETS=<names>]   long fuzz runs
JOBS ?= $(shell nproc)
BUILD ?= build
override BUILD := $(abspath $(BUILD))
TARGET_DIR := $(BUILD)/target
HOST_DIR := $(BUILD)/host
BASELINES ?= armv5te armv4
BASELINE ?= armv7-a
TOOLCHAIN := -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/arm-none-eabi.cmake

space := $(subst ,, )

FUZZ_SECONDS ?= 600
FUZZ_WORKERS ?= 4
FUZZ_TARGETS ?= xz_decode_fuzz xz_encode_fuzz
XZ_SEEDS := $(BUILD)/xz-test-files

.PHONY: setup target host demo test image bench fuzz clean

setup:
	sh scripts/setup.sh '$(BUILD)'

target:
	cmake -S . -B $(TARGET_DIR) $(TOOLCHAIN) -DVOREK_BASELINE=armv7-a -DVOREK_IMAGE_PAYLOAD= >/dev/null
	cmake --build $(TARGET_DIR) -j$(JOBS)
	for b in $(BASELINES); do \
	  cmake -S . -B $(BUILD)/target-$$b $(TOOLCHAIN) -DVOREK_BASELINE=$$b -DVOREK_IMAGE_PAYLOAD= >/dev/null && \
	  cmake --build $(BUILD)/target-$$b -j$(JOBS) || exit 1; \
	done

host: target
	cmake -S . -B $(HOST_DIR) -DVOREK_TARGET_DIR=$(TARGET_DIR) -DVOREK_XZ_TEST_FILES=$(XZ_SEEDS) \
	  "-DVOREK_TARGET_DIRS=$(subst $(space),;,$(foreach b,$(BASELINES),$(BUILD)/target-$(b)))" >/dev/null
	cmake --build $(HOST_DIR) -j$(JOBS)

demo: setup
	$(MAKE) --no-print-directory BASELINES= target
	python3 scripts/demo.py --image $(TARGET_DIR)/vorek.img

test: setup
	$(MAKE) --no-print-directory host
	ctest --test-dir $(HOST_DIR) -j$(JOBS) --output-on-failure --timeout 900

# The user's values reach the script through the environment as typed, each
# passed as one whole argument, never spliced into a shell string. Taken with
# $(value) into simply expanded variables, they are not expanded, neither here
# nor when make exports them (which it does with any command-line value).
override KERNEL := $(value KERNEL)
override XZ := $(value XZ)
override OUT := $(value OUT)
override EXTRA_SIZE := $(value EXTRA_SIZE)
override BASELINE := $(value BASELINE)
override V := $(value V)
export KERNEL XZ OUT EXTRA_SIZE BASELINE
# exec: make's SIGTERM goes to the script itself, not to a shell around it.
image:
	@command -v python3 >/dev/null || { echo "make image: python3: not installed (run 'make setup' first)" >&2; exit 1; }
	@exec python3 tools/make_image.py --build-dir "$(BUILD)" --baseline="$$BASELINE" --jobs "$(JOBS)" \
	  $(if $(V),--verbose) --kernel="$$KERNEL" --xz="$$XZ" --out="$$OUT" --extra-size="$$EXTRA_SIZE"

bench: host
	python3 bench/run.py --host-dir $(HOST_DIR) --target-dir $(TARGET_DIR)

# Each target in turn, FUZZ_SECONDS long with FUZZ_WORKERS processes, on the
# corpus that the smoke runs keep in the build tree; findings go to
# $(BUILD)/fuzz/<target>.*/ and fail the run, the closing statistics go to
# $(BUILD)/fuzz/<target>.log. Then the Arm builds' differential over the whole
# corpora.
fuzz: setup
	$(MAKE) --no-print-directory host
	mkdir -p $(BUILD)/fuzz
	set -e; for t in $(FUZZ_TARGETS); do \
	  bin=$$(find $(HOST_DIR)/tests -type f -name $$t | head -n 1); \
	  seeds=""; [ $$t = xz_decode_fuzz ] && seeds="$(XZ_SEEDS) $${bin}_seeds"; \
	  echo "fuzz: $$t for $(FUZZ_SECONDS) s with $(FUZZ_WORKERS) workers"; \
	  sh scripts/fuzz_run.sh $$bin $(BUILD)/fuzz $${bin}_corpus $$seeds -- -fork=$(FUZZ_WORKERS) \
	    -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
	    > $(BUILD)/fuzz/$$t.log 2>&1 || { tail -n 40 $(BUILD)/fuzz/$$t.log; exit 1; }; \
	  grep -E '^#[0-9]+: cov' $(BUILD)/fuzz/$$t.log | tail -n 1; \
	done
	XZ_ARM_DIFF_CORPUS_LIMIT=0 ctest --test-dir $(HOST_DIR) -R '^xz_arm_diff_' -j$(JOBS) --output-on-failure \
	  --timeout 3600 > $(BUILD)/fuzz/xz_arm_diff.log 2>&1 || { tail -n 80 $(BUILD)/fuzz/xz_arm_diff.log; exit 1; }
	cat $(HOST_DIR)/tests/host/xz/xz_arm_diff_*/summary

clean:
	rm -rf $(BUILD)
