#!/bin/sh
# Runs a test program with umockdev's preload library, so that libudev reads
# the test bed the program builds instead of the host's sysfs. A sanitizer
# build accepts the preload library ahead of its own runtime.
ASAN_OPTIONS="verify_asan_link_order=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export ASAN_OPTIONS
exec umockdev-wrapper "$@"
