# make bench: set up if needed, build, print the benchmark table.
# make test:  set up if needed, build, run the whole test suite.
VENV := .venv
PY := $(VENV)/bin/python
SOURCES := $(wildcard csrc/cpu/*.cpp csrc/cpu/*.h) setup.py

# Python 3.12 from PATH when it runs, else from pyenv's versions.
PYTHON312 := $(shell for p in python3.12 $$(ls -d $$(pyenv root 2>/dev/null)/versions/3.12.*/bin/python3.12 2>/dev/null); do \
	$$p -c 'import sys; assert sys.version_info[:2] == (3, 12)' >/dev/null 2>&1 && { echo $$p; break; }; done)

.PHONY: setup test bench clean

setup: $(VENV)/.built

$(VENV)/.deps: requirements.txt
	@test -n "$(PYTHON312)" || { echo "Python 3.12 not found (PATH or pyenv)"; exit 1; }
	test -x $(PY) || $(PYTHON312) -m venv $(VENV)
	$(PY) -m pip install -q -r requirements.txt
	touch $@

$(VENV)/.built: $(VENV)/.deps $(SOURCES)
	$(PY) -m pip install -q --no-build-isolation -e .
	touch $@

test: setup
	$(PY) -m pytest -q tests

bench: setup
	$(PY) bench/run.py

clean:
	rm -rf build tesk/*.so $(VENV)/.built
