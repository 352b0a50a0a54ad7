#!/bin/sh
# Runs a test program as the first process of a PID namespace of its own,
# with its own /proc, ended with the program. The emulator shim grants it
# PR_SET_CHILD_SUBREAPER there.
exec unshare --pid --fork --kill-child --mount-proc "$@"
