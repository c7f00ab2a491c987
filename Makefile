BUILD := build

.PHONY: deps build run test clean

deps:
	scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j$$(nproc)

run: build
	$(BUILD)/queldor

test: build
	scripts/run-tests.sh $(BUILD)

clean:
	rm -rf $(BUILD)
