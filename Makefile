# The two everyday commands: `make run` and `make test`; `make bench` measures, `make fuzz`
# searches the file readers for crashes.
JOBS ?= $(shell nproc)
# Seconds each fuzz target runs.
FUZZ_SECONDS ?= 60
ARGS ?=
# `make install` puts the program in a user's own menu by default; DESTDIR stages a package.
PREFIX ?= $(HOME)/.local
DESTDIR ?=
# CMake lists every installed file here (without DESTDIR); `make uninstall` removes exactly those.
MANIFEST ?= build/install_manifest.txt

.PHONY: deps deps-bench deps-fuzz deps-lint build run test test-tsan soak bench fuzz format format-check lint install uninstall bundle clean

deps:
	@scripts/install-deps

deps-bench:
	@scripts/install-deps --bench

deps-fuzz:
	@scripts/install-deps --fuzz

deps-lint:
	@scripts/install-deps --lint

build: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

run: build
	./build/bin/zorvel $(ARGS)

test: deps
	cmake --preset test >/dev/null
	cmake --build --preset test -j $(JOBS)
	ctest --preset test -j $(JOBS)

# One clang-format version for everybody: another version lays out some lines differently.
CLANG_FORMAT ?= clang-format-14
SOURCES = git ls-files -z '*.cpp' '*.hpp'
format: deps
	$(SOURCES) | xargs -0 $(CLANG_FORMAT) -i

format-check: deps
	$(SOURCES) | xargs -0 $(CLANG_FORMAT) --dry-run --Werror

# clang-tidy with the checks in .clang-tidy over the program, the tests and the benchmarks, as
# the test build compiles them. clang-tidy 19 for the same reason as the fuzz build.
lint: deps-lint
	cmake --preset test >/dev/null
	run-clang-tidy-19 -p build/test -quiet -j $(JOBS) '$(CURDIR)/(paint-core|paint-native|bench|assets)/'

# A longer random walk through the application than `make test` takes, in the sanitised
# build: `make soak WALK=7 STEPS=50000`; WALK= (empty) picks a walk and prints its number.
WALK ?= 1
STEPS ?= 50000
soak: deps
	cmake --preset test >/dev/null
	cmake --build --preset test -j $(JOBS) --target native_soak_test
	ZORVEL_SOAK_WALK="$(WALK)" ZORVEL_SOAK_STEPS="$(STEPS)" build/test/bin/native_soak_test --gtest_filter='Soak.*'

# The tests that run threads of ours, under ThreadSanitizer (a build of its own in build/tsan;
# scripts/tsan.supp says what is suppressed and why). The save panel test runs no thread of
# ours, and under the sanitizer GTK's panel is too slow for its scripted typing: it is left out.
test-tsan: deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

bench: deps-bench build
	bench/run-all

# Its own build folder and compiler: libFuzzer comes with clang, and clang 19 is the first
# Debian clang that compiles the standard library's <expected>.
fuzz: deps-fuzz
	CC=clang-19 CXX=clang++-19 cmake -S fuzz -B build/fuzz >/dev/null
	cmake --build build/fuzz -j $(JOBS)
	FUZZ_SECONDS=$(FUZZ_SECONDS) fuzz/run build/fuzz

# Menus and icon lookups read these caches; a staged DESTDIR tree is the packager's to refresh.
define refresh_caches
	@if [ -z "$(DESTDIR)" ]; then \
	  if command -v update-desktop-database >/dev/null 2>&1; then \
	    update-desktop-database -q "$(PREFIX)/share/applications" || true; fi; \
	  if command -v gtk-update-icon-cache >/dev/null 2>&1; then \
	    gtk-update-icon-cache -q -f -t "$(PREFIX)/share/icons/hicolor" || true; fi; \
	fi
endef

install: build
	DESTDIR="$(DESTDIR)" cmake --install build --prefix "$(PREFIX)"
	$(refresh_caches)

# Refuses a manifest written for another PREFIX rather than removing files there. The
# DESTDIR must be the install's too: the manifest does not record it. The bundle folder (the
# one holding the installed zorvel-bundle marker) goes whole, with what updates put in it and
# what an interrupted update left beside it.
uninstall:
	@test -f "$(MANIFEST)" || { echo "uninstall: no $(MANIFEST): nothing installed by make install" >&2; exit 1; }
	@root="$(PREFIX)"; root="$${root%/}"; \
	while IFS= read -r f || [ -n "$$f" ]; do \
	  case "$$f" in "$$root"/*) ;; \
	    *) echo "uninstall: $$f is not under $$root (installed with another PREFIX)" >&2; exit 1;; \
	  esac; \
	done <"$(MANIFEST)"
	@while IFS= read -r f || [ -n "$$f" ]; do \
	  if [ -e "$(DESTDIR)$$f" ] || [ -L "$(DESTDIR)$$f" ]; then \
	    echo "-- Removing: $(DESTDIR)$$f"; rm -f -- "$(DESTDIR)$$f"; \
	  else echo "-- Not there (already removed, or another DESTDIR?): $(DESTDIR)$$f"; fi; \
	done <"$(MANIFEST)"
	@sed -n 's|/zorvel-bundle$$||p' "$(MANIFEST)" | while IFS= read -r b; do \
	  for d in "$$b" "$$b.bak" "$$b.new"; do \
	    if [ -e "$(DESTDIR)$$d" ]; then echo "-- Removing: $(DESTDIR)$$d/"; rm -rf -- "$(DESTDIR)$$d"; fi; \
	  done; \
	done
	@rm -f -- "$(MANIFEST)"
	$(refresh_caches)

# The update archive of the release build and the manifest offering it, in build/bundle:
# zorvel-VERSION.zip and latest.json, to publish side by side at the manifest's address.
bundle: build
	scripts/make-bundle build build/bundle

clean:
	rm -rf build
