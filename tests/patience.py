"""How long the Python tests wait for what only a fault keeps away, as
qtest::kFaultPatience does for the C++ tests: the same limit as natively,
times the build's time scale (more than 1 under the emulator that runs a
cross build's tests and in the sanitize build; the build sets it on each
entry)."""
import os

# How many times longer the same work takes here.
TIME_SCALE = int(os.environ.get("QUELLON_TEST_TIME_SCALE", "1"))

# A child's line or end, a thread's work, a state it sets.
FAULT_PATIENCE = 30.0 * TIME_SCALE
