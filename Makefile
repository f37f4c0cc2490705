# tavrin: build, test, demo and benchmarks. Every target installs what it is missing first.
# The Python side (the module's build, pytest, the demo, the benchmarks) runs in a virtual
# environment, $(VENV), made from $(PYTHON): Debian's own python3 takes no pip installs outside one.
PYTHON ?= python3
VENV   ?= .venv
BUILD  ?= build/dev
JOBS   ?= $(shell nproc 2>/dev/null || echo 2)
VENV_PYTHON = $(abspath $(VENV))/bin/python
CMAKE_FLAGS = -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=$(VENV_PYTHON)

.PHONY: deps build test demo bench test-asan fuzz clean

deps:
	@PYTHON="$(PYTHON)" VENV="$(abspath $(VENV))" scripts/install-deps $(DEPS_OPTIONS)

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DTAVRIN_BUILD_TESTS=ON -DTAVRIN_BUILD_MODULE=ON
	cmake --build $(BUILD) -j$(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)
	PYTHONPATH=$(BUILD) $(VENV_PYTHON) -m pytest tests/python -q

demo: deps
	$(VENV_PYTHON) -m pip install -q --no-build-isolation .
	cd examples && $(VENV_PYTHON) quickstart.py

bench: build
	$(VENV_PYTHON) -m pip install -q -r bench/requirements.txt
	$(CXX) -O3 -std=c++20 -Isrc bench/cpp/bench_hnsw.cpp -L$(BUILD) -ltavrin_engine -ltbb -o $(BUILD)/bench_hnsw
	$(CXX) -O3 -std=c++20 -Isrc bench/cpp/bench_brute_force.cpp -L$(BUILD) -ltavrin_engine -ltbb -lroaring \
		-o $(BUILD)/bench_brute_force
	PYTHONPATH=$(BUILD) $(VENV_PYTHON) bench/run.py --cpp-bench-dir $(BUILD) $(BENCH_ARGS)

test-asan: deps
	cmake -S . -B build/asan $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DTAVRIN_SANITIZE=ON -DTAVRIN_BUILD_TESTS=ON -DTAVRIN_BUILD_MODULE=OFF
	cmake --build build/asan -j$(JOBS)
	ctest --test-dir build/asan --output-on-failure -j$(JOBS)

fuzz: DEPS_OPTIONS = --fuzz
fuzz: deps
	$(MAKE) -C fuzz run

clean:
	rm -rf build
