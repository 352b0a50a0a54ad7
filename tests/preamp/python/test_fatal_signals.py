"""A fatal signal while Python threads and the Lua thread call into the
module, log and draw: the process always ends through the emergency shutdown
with its status, every step logged. Ending through exit() ran the static
destructors under those threads and crashed in about one run of six."""
import os
import random
import signal
import subprocess
import textwrap
import time

import pytest

from conftest import LIB
from patience import TIME_SCALE

# Logs and draws as fast as it can.
BUSY_SCRIPT = """
function SetupDisplay()
    screen = SDL.SetVideoMode(160, 120, 32, 0)
    picture = SDL.CreateRGBSurface(0, 160, 120, 32, 0xFF0000, 0xFF00, 0xFF, 0)
end

local n = 0
function PreampMain()
    n = n + 1
    SDL.FillRect(picture, nil, n)
    SDL.BlitSurface(picture, nil, screen, nil)
    SDL.Flip(screen)
    Log("frame " .. n)
    if n == 3 then io.open("drawing", "w"):close() end
end
"""

# Python threads read the settings and log through both modules until the
# signal comes; the main thread says when all of it runs.
APPLICATION = textwrap.dedent("""
    import threading
    import libcorvina as c
    import libvantor as v

    c.SetupLogging("preamp")
    c.CreateSubsystems()
    c.StartLuaThread()

    def busy(n):
        logger = v.Logger()
        settings = c.GetPreampSetting()
        while True:
            settings.GetMasterVolume()
            logger.log("app.py", "busy", v.LogLevel.QX_LOG_WARN, "python " + str(n), 1)

    for n in range(3):
        threading.Thread(target=busy, args=(n,), daemon=True).start()
    open("busy", "w").close()
    threading.Event().wait()
""")

STEPS = ["Emergency shutdown backtrace:", "Stopping Lua thread before quitting...", "Stopping SDL before quitting...",
         "Cleaning up UpnpSubsystem before quitting...", "AmpSubsystemManager::SetStopFlag() called",
         "About to exit."]


@pytest.mark.timeout(600)
def test_fatal_signals_while_python_and_lua_call_in_end_with_the_shutdowns_status(display_unit):
    (display_unit.root / "lua" / "preamp.lua").write_text(BUSY_SCRIPT)
    env = dict(os.environ, AMP_ROOT=str(display_unit.root), PYTHONPATH=LIB)
    rng = random.Random(8416)
    output_path = display_unit.root / "output"

    def text(path):
        return path.read_text(errors="replace") if path.exists() else ""

    for run in range(12):
        for path in (display_unit.root / "busy", display_unit.root / "drawing"):
            if path.exists():
                path.unlink()
        # To a file: a pipe that fills would hold the application's console lines.
        with open(output_path, "w") as output:
            app = subprocess.Popen(["/usr/bin/python3", "-c", APPLICATION], cwd=display_unit.root, env=env,
                                   stdout=output, stderr=subprocess.STDOUT)
        try:
            # Until the Python threads run and the script draws.
            end = time.monotonic() + 60 * TIME_SCALE
            while not (display_unit.root / "busy").exists() or not (display_unit.root / "drawing").exists():
                assert app.poll() is None and time.monotonic() < end, f"run {run}: not busy\n{text(output_path)[-3000:]}"
                time.sleep(0.01)
            time.sleep(rng.random() * 0.05)
            app.send_signal([signal.SIGTERM, signal.SIGSEGV, signal.SIGABRT][run % 3])
            app.wait(timeout=60 * TIME_SCALE)
        finally:
            if app.poll() is None:
                app.kill()
                app.wait()
        assert app.returncode == 187, f"run {run}: status {app.returncode}\n{text(output_path)[-3000:]}"
        # The console's lines: the log file may have rotated meanwhile.
        console = text(output_path)
        at = [console.find(step) for step in STEPS]
        assert -1 not in at and at == sorted(at), f"run {run}: steps missing or out of order\n{console[-3000:]}"
        assert "EmergencyShutdown called again, exiting" not in console, f"run {run}\n{console[-3000:]}"
