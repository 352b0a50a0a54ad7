"""The Lua thread in the running module: a user-interface script draws and
saves its screen, the application stops the thread and cleans up at once,
and a script error inside a lock bracket leaves Python's lock calls free."""
import textwrap

import pytest

from conftest import check

# Python's side: wait for a log line, list the process's threads.
HELPERS = textwrap.dedent("""
    import os, time
    import libcorvina as c

    def log_text():
        path = "logout/preamp.log"
        return open(path).read() if os.path.exists(path) else ""

    def wait_for(predicate, what):
        end = time.monotonic() + 20 * int(os.environ.get("QUELLON_TEST_TIME_SCALE", "1"))
        while not predicate():
            assert time.monotonic() < end, what + " did not happen\\n" + log_text()
            time.sleep(0.01)

    def threads():
        return set(os.listdir("/proc/self/task"))
""")

# Draws a blue screen with a red block, saves the first frame (renamed into
# place, so Python never reads half a file) and then takes its time in each
# pass, so that a stop finds it inside PreampMain.
DRAWING_SCRIPT = """
function SetupDisplay()
    screen = SDL.SetVideoMode(64, 48, 16, 0)
    background = SDL.CreateRGBSurface(0, 64, 48, 16, 0xF800, 0x07E0, 0x001F, 0)
end

function PreampSetup()
    Display.SetDisplayPointers(screen, background)
    red = SDL.newColor(255, 0, 0)
end

function PreampMain()
    Log("PreampMain entered")
    screen:FillRect(SDL.newRect(0, 0, 64, 48), 0x001F)
    Display.DrawRectangleFilled(10, 20, 8, 4, red)
    screen:Flip()
    if not saved then
        SDL.SaveBMP(screen, "frame.tmp")
        os.rename("frame.tmp", "frame.bmp")
        saved = true
    end
    SDL.Delay(300)
    Log("PreampMain returning")
end
"""


def bmp_pixel(data, x, y):
    """(r, g, b) of a 24-bit bottom-up BMP."""
    offset = int.from_bytes(data[10:14], "little")
    width = int.from_bytes(data[18:22], "little")
    height = int.from_bytes(data[22:26], "little")
    assert int.from_bytes(data[28:30], "little") == 24
    stride = (width * 3 + 3) & ~3
    at = offset + (height - 1 - y) * stride + x * 3
    b, g, r = data[at:at + 3]
    return r, g, b


def test_script_draws_and_cleanup_at_once_waits_for_the_thread(display_unit):
    (display_unit.root / "lua" / "preamp.lua").write_text(DRAWING_SCRIPT)
    result = check(display_unit.run(HELPERS + textwrap.dedent("""
        c.SetupLogging("preamp")
        try:
            c.StartLuaThread()
            raise SystemExit("started before CreateSubsystems")
        except RuntimeError as e:
            assert str(e) == "StartLuaThread: there is no display manager (CreateSubsystems first)", e
        c.CreateSubsystems()
        before = threads()
        c.StartLuaThread()
        wait_for(lambda: os.path.exists("frame.bmp"), "the saved frame")
        started = threads() - before
        c.StopLuaThread()
        c.CleanupSubsystems()
        print("RESULT threads", len(started), len(started & threads()), flush=True)
    """)))
    started, left = next(line for line in result.stdout.splitlines() if line.startswith("RESULT")).split()[2:]
    assert started != "0", "no Lua thread seen"
    assert left == "0", "a thread started with the Lua thread outlived CleanupSubsystems"

    frame = (display_unit.root / "frame.bmp").read_bytes()
    # The block's far edges are x + w and y + h.
    for x, y, colour in [(0, 0, "blue"), (63, 47, "blue"), (9, 21, "blue"), (10, 20, "red"), (18, 24, "red"),
                         (19, 23, "blue"), (13, 25, "blue"), (13, 19, "blue")]:
        r, g, b = bmp_pixel(frame, x, y)
        assert (r > 0xF0 and g < 8 and b < 8) if colour == "red" else (r < 8 and g < 8 and b > 0xF0), \
            f"({x}, {y}) is {(r, g, b)}, not {colour}"

    # The stop came while PreampMain ran: its last pass ended before the
    # release began, and none started after the stop.
    log = (display_unit.root / "logout" / "preamp.log").read_text()
    stopped = log.index("Lua thread stopped")
    last_return = log.rindex("PreampMain returning")
    assert stopped < last_return < log.index("AmpSubsystemManager Destroying Subsystems...")
    assert log.rindex("PreampMain entered") < stopped
    assert "...AmpSubsystemManager reporting all subsystems destroyed." in log


def test_script_error_inside_a_lock_bracket_does_not_block_python(display_unit):
    (display_unit.root / "lua" / "preamp.lua").write_text("""
function SetupDisplay() SDL.SetVideoMode(64, 48, 16, 0) end

function PreampMain()
    if not broke then
        broke = true
        local settings = GetPreampSettingLock()
        local config = GetConfigLock()
        settings:SetMute(true)
        error("broke inside the bracket")
    end
    SDL.Delay(5)
end
""")
    result = check(display_unit.run(HELPERS + textwrap.dedent("""
        c.SetupLogging("preamp")
        c.CreateSubsystems()
        c.StartLuaThread()
        wait_for(lambda: "Problem calling lua PreampMain!" in log_text(), "the failed call")
        # Both locks are free again: without the release each call would
        # wait out its limit and raise.
        start = time.monotonic()
        s = c.GetPreampSettingLock()
        config = c.GetConfigLock()
        waited = time.monotonic() - start
        assert s.GetMute()
        c.ReleaseConfigLock(config)
        c.ReleasePreampSettingLock(s)
        del s, config
        c.StopLuaThread()
        c.CleanupSubsystems()
        print("RESULT waited", waited, flush=True)
    """)))
    waited = float(next(line for line in result.stdout.splitlines() if line.startswith("RESULT")).split()[2])
    assert waited < 5
    log = (display_unit.root / "logout" / "preamp.log").read_text()
    assert "broke inside the bracket" in log
    assert ("Releasing the main configuration lock that the script still held after the failed call of "
            "PreampMain") in log
    assert "Releasing the PreampSetting lock that the script still held after the failed call of PreampMain" in log
