# tavrin: build, test, demo and benchmarks. Every target installs what it is missing first.
PYTHON ?= python3
BUILD  ?= build/dev
JOBS   ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS = -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=$$(command -v $(PYTHON))

.PHONY: deps build test demo bench test-asan fuzz clean

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DTAVRIN_BUILD_TESTS=ON -DTAVRIN_BUILD_MODULE=ON
	cmake --build $(BUILD) -j$(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)
	PYTHONPATH=$(BUILD) $(PYTHON) -m pytest tests/python -q

demo: deps
	$(PYTHON) -m pip install -q --no-build-isolation .
	cd examples && $(PYTHON) quickstart.py

bench: build
	$(PYTHON) -m pip install -q -r bench/requirements.txt
	$(CXX) -O3 -std=c++20 -Isrc bench/cpp/bench_hnsw.cpp -L$(BUILD) -ltavrin_engine -ltbb -o $(BUILD)/bench_hnsw
	$(CXX) -O3 -std=c++20 -Isrc bench/cpp/bench_brute_force.cpp -L$(BUILD) -ltavrin_engine -ltbb -lroaring \
		-o $(BUILD)/bench_brute_force
	PYTHONPATH=$(BUILD) $(PYTHON) bench/run.py --cpp-bench-dir $(BUILD) $(BENCH_ARGS)

test-asan: deps
	cmake -S . -B build/asan $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DTAVRIN_SANITIZE=ON -DTAVRIN_BUILD_TESTS=ON -DTAVRIN_BUILD_MODULE=OFF
	cmake --build build/asan -j$(JOBS)
	ctest --test-dir build/asan --output-on-failure -j$(JOBS)

fuzz:
	@scripts/install-deps --fuzz
	$(MAKE) -C fuzz run

clean:
	rm -rf build
