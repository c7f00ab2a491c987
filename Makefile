BUILD := build
PREFIX ?= /usr/local

.PHONY: deps configure build programs run test test-sanitize sample install \
	clean

deps:
	scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release

# Everything: the programs, the tests and the benchmarks.
build: configure
	cmake --build $(BUILD) -j$$(nproc)

# The programs alone, without the tests, for trying the tool out.
programs: configure
	cmake --build $(BUILD) -j$$(nproc) --target queldor queldor-batch queldor-view

run: programs
	$(BUILD)/queldor

test: build
	scripts/run-tests.sh $(BUILD)

# Run by hand, not in CI: the whole suite under AddressSanitizer and UBSan
# (build-asan), the threaded tests under ThreadSanitizer (build-tsan).
test-sanitize: deps
	scripts/test-sanitize.sh

# Makes a test image and its pyramid in build/sample, without a display.
sample: build
	mkdir -p $(BUILD)/sample
	rm -f $(BUILD)/sample/conv_sample.tif
	$(BUILD)/make-sample $(BUILD)/sample/sample.tif
	$(BUILD)/queldor-batch --levels auto $(BUILD)/sample/sample.tif
	tiffinfo $(BUILD)/sample/conv_sample.tif | grep -E 'directory|Width|Subfile'

# Puts the programs, the help text, the desktop entry and the man page under
# PREFIX; DESTDIR, when given, is put before it (for packaging).
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

clean:
	rm -rf $(BUILD) build-asan build-tsan
