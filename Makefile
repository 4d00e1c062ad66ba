# The two entry points of the README. Each installs what is missing first.
.PHONY: deps frontend run test build-release build-debug

JOBS ?= $(shell nproc)

deps:
	@scripts/install-deps

frontend: deps
	@scripts/build-frontend

build-release: frontend
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

run: build-release
	./build/release/mavol

build-debug: frontend
	cmake --preset debug
	cmake --build --preset debug -j $(JOBS)

test: build-debug
	ctest --preset debug
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS) --target tsan-tests
	ctest --preset tsan
