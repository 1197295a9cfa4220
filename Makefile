# Kivo: the two commands are `make run` and `make test`; both install what is
# missing first. `make build` leaves the executable at build/Kivo.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
# Lets build trees in different checkouts share ccache entries.
export CCACHE_BASEDIR ?= $(CURDIR)
BUILD_DIR := build
TEST_DIR := build/test
BENCH_DIR := build/bench
FRONTEND_SOURCES := $(shell find frontend/src frontend/public frontend/plugins -type f 2>/dev/null) \
  frontend/index.html frontend/vite.config.js frontend/package-lock.json src/core/doc_types.json

.PHONY: all deps frontend build run test test-unit test-frontend bench format tidy clean install uninstall

all: build

deps:
	@scripts/install-deps.sh

frontend/dist/index.html: $(FRONTEND_SOURCES) | deps
	cd frontend && npm run build

frontend: deps frontend/dist/index.html

build: frontend
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF
	cmake --build $(BUILD_DIR) -j $(JOBS) --target Kivo

run: build
	./$(BUILD_DIR)/Kivo

# Desktop install (README, "Installing"): the program in $(PREFIX)/lib/kivo,
# a link in $(PREFIX)/bin, the desktop file, icons and MIME registration.
PREFIX ?= $(HOME)/.local
install: build
	scripts/install.sh "$(PREFIX)" $(BUILD_DIR)/Kivo $(BUILD_DIR)/kivo.desktop

uninstall:
	scripts/uninstall.sh "$(PREFIX)"

# The test build carries AddressSanitizer and UndefinedBehaviorSanitizer.
test: frontend
	cmake -S . -B $(TEST_DIR) -DCMAKE_BUILD_TYPE=Debug -DKIVO_SANITIZE=ON -DBUILD_TESTING=ON
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd frontend && npx vitest run
	scripts/run-ctest.sh $(TEST_DIR)

bench: frontend
	cmake -S . -B $(BENCH_DIR) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DKIVO_BENCH=ON
	cmake --build $(BENCH_DIR) -j $(JOBS)
	scripts/run-bench.sh $(BENCH_DIR)

format:
	find src tests bench -name '*.cpp' -o -name '*.h' | xargs clang-format -i

tidy:
	cmake -S . -B $(BUILD_DIR) -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
	find src -name '*.cpp' | xargs clang-tidy -p $(BUILD_DIR) --quiet

clean:
	rm -rf build frontend/dist

# Release signing (README, "Releasing an update"): KEY is the secret key file,
# ZIP the release archive, VERSION the version of the program inside it.
KEY ?= release.key
ZIP ?= $(BUILD_DIR)/Kivo.zip
VERSION ?=
.PHONY: sign-tool keygen sign
sign-tool: frontend
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF
	cmake --build $(BUILD_DIR) -j $(JOBS) --target kivo-sign

keygen: sign-tool
	./$(BUILD_DIR)/kivo-sign keygen $(KEY)

sign: sign-tool
	@test -n "$(VERSION)" || { echo "make sign needs VERSION=<version of the program in ZIP>"; exit 2; }
	./$(BUILD_DIR)/kivo-sign manifest $(KEY) $(ZIP) $(VERSION)
