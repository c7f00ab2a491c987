BUILD := build
PREFIX ?= /usr/local

.PHONY: deps build run test sample install clean

deps:
	scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j$$(nproc)

run: build
	$(BUILD)/queldor

test: build
	scripts/run-tests.sh $(BUILD)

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
	rm -rf $(BUILD)
