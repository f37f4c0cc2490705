# tavrin: build, test, demo and benchmarks. Every target installs what it is missing first.
# The Python side (the module's build, pytest, the demo, the benchmarks) runs in a virtual
# environment, $(VENV), made from $(PYTHON): Debian's own python3 takes no pip installs outside one.
PYTHON ?= python3
VENV   ?= .venv
BUILD  ?= build/dev
JOBS   ?= $(shell nproc 2>/dev/null || echo 2)
VENV_PYTHON = $(abspath $(VENV))/bin/python
CMAKE_FLAGS = -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=$(VENV_PYTHON)

.PHONY: deps configure build test demo bench lint test-asan fuzz clean

deps:
	@PYTHON="$(PYTHON)" VENV="$(abspath $(VENV))" scripts/install-deps $(DEPS_OPTIONS)

# The C++ benchmark programs are built only for `make bench`.
BENCH_PROGRAMS = OFF
configure: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DTAVRIN_BUILD_TESTS=ON -DTAVRIN_BUILD_MODULE=ON \
		-DTAVRIN_BUILD_BENCH=$(BENCH_PROGRAMS)

build: configure
	cmake --build $(BUILD) -j$(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)
	PYTHONPATH=$(BUILD) $(VENV_PYTHON) -m pytest tests/python -q

demo: deps
	$(VENV_PYTHON) -m pip install -q --no-build-isolation .
	cd examples && $(VENV_PYTHON) quickstart.py

# bench/cpp's programs are CMake targets of $(BUILD) and land in $(BUILD) itself.
bench: BENCH_PROGRAMS = ON
bench: build
	$(VENV_PYTHON) -m pip install -q -r bench/requirements.txt
	PYTHONPATH=$(BUILD) $(VENV_PYTHON) bench/run.py --cpp-bench-dir $(BUILD) $(BENCH_ARGS)

# clang-tidy over the engine and the binding (through $(BUILD)'s compile database), clang-format
# over all C++ sources and ruff over the Python. Every tool runs, and the target fails when any
# of them found something or could not run. Each tool's findings and output go to $(BUILD)/lint.
# Not part of `test`.
LINT_LOGS = $(BUILD)/lint
# The layers compile against include trees of links into src/ (see CMakeLists.txt): findings in
# headers reached through them are reported under their src/ path.
LAYER_INCLUDES = $(abspath $(BUILD))/layer_includes
lint: DEPS_OPTIONS = --lint
lint: configure
	@mkdir -p $(LINT_LOGS); failed=; \
	echo "== clang-tidy: src/ python/src/"; \
	find src python/src -name '*.cpp' | sort | xargs -P$(JOBS) -n1 clang-tidy -p $(BUILD) --quiet \
		--header-filter='^($(CURDIR)/(src|python/src)|$(LAYER_INCLUDES))/' > $(LINT_LOGS)/clang-tidy.log 2>&1 \
		|| tidy_failed=1; \
	grep -E ': (warning|error): ' $(LINT_LOGS)/clang-tidy.log | sed -E 's#^$(LAYER_INCLUDES)/[^/]+/#$(CURDIR)/src/#' \
		| sort -u > $(LINT_LOGS)/clang-tidy.txt; \
	sed -E 's/.*\[([^]]+)\]$$/\1/' $(LINT_LOGS)/clang-tidy.txt | sort | uniq -c | sort -rn; \
	echo "clang-tidy: $$(wc -l < $(LINT_LOGS)/clang-tidy.txt) findings, listed in $(LINT_LOGS)/clang-tidy.txt"; \
	if [ -n "$$tidy_failed" ] || [ -s $(LINT_LOGS)/clang-tidy.txt ]; then failed="$$failed clang-tidy"; fi; \
	echo "== clang-format: places that differ from .clang-format, by file"; \
	find src python/src tests/cpp fuzz bench/cpp -name '*.cpp' -o -name '*.hpp' | sort \
		| xargs clang-format --dry-run --Werror > $(LINT_LOGS)/clang-format.log 2>&1 || failed="$$failed clang-format"; \
	grep -E ': error: ' $(LINT_LOGS)/clang-format.log | cut -d: -f1 | uniq -c; \
	echo "clang-format: $$(grep -cE ': error: ' $(LINT_LOGS)/clang-format.log) places"; \
	echo "== ruff: python/ tests/ bench/"; \
	$(abspath $(VENV))/bin/ruff check --output-format=concise python tests bench > $(LINT_LOGS)/ruff.log 2>&1 \
		|| failed="$$failed ruff"; \
	cat $(LINT_LOGS)/ruff.log; \
	if [ -n "$$failed" ]; then echo "lint: findings from$$failed (logs in $(LINT_LOGS))"; exit 1; fi

test-asan: deps
	cmake -S . -B build/asan $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DTAVRIN_SANITIZE=ON -DTAVRIN_BUILD_TESTS=ON -DTAVRIN_BUILD_MODULE=OFF
	cmake --build build/asan -j$(JOBS)
	ctest --test-dir build/asan --output-on-failure -j$(JOBS)

# The libFuzzer targets (fuzz/fuzz_*.cpp), built with clang, the sanitizers and coverage
# instrumentation into $(FUZZ_BUILD). make_seeds writes a valid input per target, and each target
# runs for FUZZ_SECONDS on its corpus, which keeps what it found for the next run. Every target
# runs even when one fails; the target then fails, naming them. Crashing inputs are written to
# $(FUZZ_BUILD)/artifacts/<target>-crash-..., the fuzzers' output to $(FUZZ_BUILD)/<target>.log.
FUZZ_BUILD   ?= build/fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS = $(sort $(basename $(notdir $(wildcard fuzz/fuzz_*.cpp))))
fuzz: DEPS_OPTIONS = --fuzz
fuzz: deps
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
		-DTAVRIN_BUILD_FUZZ=ON -DTAVRIN_BUILD_MODULE=OFF -DTAVRIN_BUILD_TESTS=OFF
	cmake --build $(FUZZ_BUILD) -j$(JOBS)
	$(FUZZ_BUILD)/fuzz/make_seeds $(FUZZ_BUILD)/corpus
	@mkdir -p $(FUZZ_BUILD)/artifacts; failed=; \
	for t in $(FUZZ_TARGETS); do \
		echo "== $$t ($(FUZZ_SECONDS) s)"; mkdir -p $(FUZZ_BUILD)/corpus/$$t; \
		if $(FUZZ_BUILD)/fuzz/$$t -max_total_time=$(FUZZ_SECONDS) -max_len=65536 -rss_limit_mb=2048 \
			-artifact_prefix=$(FUZZ_BUILD)/artifacts/$$t- $(FUZZ_BUILD)/corpus/$$t > $(FUZZ_BUILD)/$$t.log 2>&1; \
		then tail -n 1 $(FUZZ_BUILD)/$$t.log; \
		else tail -n 40 $(FUZZ_BUILD)/$$t.log; failed="$$failed $$t"; fi; \
	done; \
	if [ -n "$$failed" ]; then echo "fuzz: failures in$$failed (inputs in $(FUZZ_BUILD)/artifacts)"; exit 1; fi

clean:
	rm -rf build
