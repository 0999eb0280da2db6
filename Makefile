# make bench: set up if needed (with the bench's peer, ggml-python), build,
#             print the benchmark tables, write bench/results.json and plots.
# make test:  set up if needed, build, run the whole test suite.
# make eval:  set up if needed, build, measure a whole quantized model.
# make lock:  regenerate requirements.txt, the pinned environment, from the
#             dependencies and extras in pyproject.toml (pip-tools).
VENV := .venv
PY := $(VENV)/bin/python
SOURCES := $(wildcard csrc/*/*.cpp csrc/*/*.h) setup.py

# Python 3.12 from PATH when it runs, else from pyenv's versions.
PYTHON312 := $(shell for p in python3.12 $$(ls -d $$(pyenv root 2>/dev/null)/versions/3.12.*/bin/python3.12 2>/dev/null); do \
	$$p -c 'import sys; assert sys.version_info[:2] == (3, 12)' >/dev/null 2>&1 && { echo $$p; break; }; done)

.PHONY: setup test asan-build test-asan bench eval lock clean

setup: $(VENV)/.built

$(VENV)/.deps: requirements.txt
	@test -n "$(PYTHON312)" || { echo "Python 3.12 not found (PATH or pyenv)"; exit 1; }
	test -x $(PY) || $(PYTHON312) -m venv $(VENV)
	# Bytecode is compiled on first import instead: a minute less for torch's thousands of files.
	$(PY) -m pip install -q --no-compile -r requirements.txt
	touch $@

$(VENV)/.built: $(VENV)/.deps $(SOURCES)
	$(PY) -m pip install -q --no-build-isolation -e .
	touch $@

test: setup
	$(PY) -m pytest -q tests

# The suite against a copy of the extension built with AddressSanitizer and
# UndefinedBehaviorSanitizer, their runtimes preloaded into Python. The run
# starts inside the sanitized copy so that every interpreter, subprocesses
# included, imports it rather than the in-place build. Tests marked heavy
# (whole models, process groups, the dispatcher's opcheck and compile runs)
# call the same operators as the rest through minutes of Python: they run
# in `make test` only. ASAN_TESTS narrows the run to some test files or test
# ids (CI takes the ones that drive every operator and both encoder passes
# with odd shapes, bad input and threads: the whole sanitized suite takes
# about 20 minutes here).
ASAN_LIB := build/asan/lib
ASAN_TESTS ?= tests
SANITIZER_RUNTIMES := $(shell gcc -print-file-name=libasan.so) $(shell gcc -print-file-name=libubsan.so)
asan-build: setup
	TESK_SANITIZE=1 $(PY) setup.py -q build_ext --build-temp build/asan/temp --build-lib $(ASAN_LIB)
	cp tesk/*.py $(ASAN_LIB)/tesk/

test-asan: asan-build
	ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:protect_shadow_gap=0 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	LD_PRELOAD="$(SANITIZER_RUNTIMES)" sh -c 'cd $(ASAN_LIB) && \
	  $(CURDIR)/$(PY) -c "import tesk, sys; print(\"sanitized module:\", tesk._C_cpu.__file__)" && \
	  $(CURDIR)/$(PY) -m pytest -q -p no:cacheprovider -m "not heavy" --rootdir=$(CURDIR) \
	    $(addprefix $(CURDIR)/,$(ASAN_TESTS))'


# The peer rows (ggml's types) need ggml-python, which `make test` does not
# install; if it fails to build, the bench says so and runs the rest.
$(VENV)/.bench-deps: requirements-bench.txt | $(VENV)/.deps
	$(PY) -m pip install -q --no-compile -r requirements-bench.txt || \
	  echo "ggml-python did not install: the bench runs without its peer rows"
	touch $@

bench: setup $(VENV)/.bench-deps
	$(PY) bench/run.py
	$(PY) bench/distributed.py
	$(PY) bench/serve.py

# Whole-model quality and speed: all-MiniLM-L6-v2 at 2, 3, 4 and 2+2 bits
# against fp32 (a few minutes, offline), then SmolLM2-135M-Instruct's
# perplexity at the same bits, calibrated, tuned and neither, and with
# ggml's types (hours on four threads; the model comes from the Hugging Face
# hub by name); not part of make test.
eval: setup $(VENV)/.bench-deps
	HF_HUB_OFFLINE=1 $(PY) bench/eval.py
	$(PY) bench/eval_lm.py

lock: $(VENV)/.deps
	$(PY) -m piptools compile -q --all-extras --all-build-deps --no-build-isolation --unsafe-package pip \
	  --strip-extras --no-emit-index-url --no-emit-find-links -o requirements.txt pyproject.toml

clean:
	rm -rf build tesk/*.so $(VENV)/.built $(VENV)/.bench-deps
