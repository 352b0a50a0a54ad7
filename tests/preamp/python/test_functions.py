"""The module functions: the shared objects they hand out, the lock getters,
subsystem creation and release, logging set-up and the emergency shutdown."""
import os
import re

from conftest import check
from patience import TIME_SCALE

# The settings model's methods as preamp/control/settingsmethods.h offers them:
# (name, bound for Python). A row may wrap over lines where the formatter breaks
# it, so rows are read across lines, and every row of the table must be read.
TABLE = os.path.join(os.environ["QUELLON_SOURCE_DIR"], "preamp", "control", "settingsmethods.h")


def read_rows(text):
    text = re.sub(r"//[^\n]*", "", text)
    rows = [(name, "kPython" in flags or "kBoth" in flags)
            for flags, name in re.findall(r'Method<&[^{;]*?,\s*(k\w+(?:\s*\|\s*k\w+)*)\s*>\s*\{\s*"(\w+)"\s*\}', text)]
    starts = len(re.findall(r"\bMethod<&", text))
    assert rows and len(rows) == starts, f"read {len(rows)} of the table's {starts} rows"
    return rows


with open(TABLE) as table:
    ROWS = read_rows(table.read())
BOUND_SETTING_METHODS = [name for name, python in ROWS if python]
UNBOUND_SETTING_METHODS = [name for name, python in ROWS if not python]

FUNCTIONS = """GetPreampSetting GetSimpleConfig CleanupSubsystems CreateSubsystems EmergencyShutdown SetConfigFile
    SetupLogging GetSoftwareVersion GetConfigLock ReleaseConfigLock GetPreampSettingLock
    ReleasePreampSettingLock StartLuaThread StopLuaThread""".split()


def test_settings_model_is_shared_and_its_results_are_copies(unit):
    (unit.root / "writeable" / "config").write_text("default_volume -400\nmaster_volume -300\n")
    check(unit.run(f"""
        import libcorvina as c
        for name in {FUNCTIONS!r}:
            assert callable(getattr(c, name)), name
        for name in {BOUND_SETTING_METHODS!r}:
            assert callable(getattr(c.PreampSetting, name)), name
        for name in {UNBOUND_SETTING_METHODS!r}:
            assert not hasattr(c.PreampSetting, name), name
        assert c.GetPreampSetting() is None
        c.CreateSubsystems()
        a, b = c.GetPreampSetting(), c.GetPreampSetting()
        assert a is not b
        s = c.GetPreampSettingLock()
        try:
            a.SetVolumeResolution(5)
            raise AssertionError("a plain int was accepted")
        except TypeError:
            pass
        a.SetVolumeResolution(c.VolumeResolution.RES_0_5)
        assert a.GetVolumeResolution() == c.VolumeResolution.RES_0_5
        assert isinstance(a.GetVolumeResolution(), c.VolumeResolution)
        a.SetBalance(40)
        assert b.GetBalance() == 40 and s.GetBalance() == 40

        limits = a.GetVolumeLimits()
        limits.first = 7
        assert a.GetVolumeLimits().first != 7
        device = a.GetInputDevice(1)
        try:
            device.name = "x"
            raise AssertionError("InputDevice.name is writable")
        except AttributeError:
            pass
        # Nothing installs: the update progress reads as idle.
        assert a.GetUpdateInProgress() is False and a.GetUpdatePercent() == 0
        assert isinstance(a.GetUpdateStatus(), str)
        assert len(c.PreampSetting.blend_values) == 16
        try:
            c.PreampSetting.blend_values = ()
            raise AssertionError("blend_values is writable")
        except AttributeError:
            pass
        a.update_ready = True
        assert b.update_ready is True

        # A settings object made from Python is not the manager's.
        own = c.PreampSetting()
        own.SetBalance(-10)
        assert a.GetBalance() == 40
        c.ReleasePreampSettingLock(s)

        # After cleanup the manager is new and empty; held objects live on.
        c.CleanupSubsystems()
        assert c.GetPreampSetting() is None
        assert a.GetBalance() == 40
        print("RESULT ok", flush=True)
    """))


def test_update_state_reads_need_no_lock_bracket(unit):
    """Python reads and sets the update state as plain values: neither the
    manager's settings model nor one made from Python needs the settings lock."""
    check(unit.run("""
        import libcorvina as c
        c.CreateSubsystems()
        s = c.GetPreampSetting()
        assert s.GetUpdateInProgress() is False and s.GetUpdatePercent() == 0
        assert isinstance(s.GetUpdateStatus(), str)
        own = c.PreampSetting()
        assert own.update_ready is False
        own.update_ready = True
        assert own.update_ready is True and s.update_ready is False
        s.update_ready = True
        assert s.update_ready is True
        c.ReleasePreampSettingLock(c.GetPreampSettingLock())  # nothing was left held
        c.CleanupSubsystems()
        print("RESULT ok", flush=True)
    """))


def test_config_lock_is_recursive_per_thread_and_times_out(bare):
    result = check(bare.run("""
        import threading, time
        import libcorvina as c
        config = c.GetConfigLock()
        assert c.GetConfigLock() is not config  # a new Python object for the same configuration
        outcome = {}
        def other():
            start = time.monotonic()
            try:
                c.GetConfigLock()
                outcome["got"] = True
            except RuntimeError as e:
                outcome["error"] = str(e)
            outcome["waited"] = time.monotonic() - start
        t = threading.Thread(target=other)
        t.start()
        ticks = 0
        while t.is_alive():  # this thread keeps running while the other one waits
            ticks += 1
            time.sleep(0.05)
        assert ticks > 20, ticks
        assert "Timed pthread lock expired" in outcome["error"], outcome
        site = outcome["error"].rpartition(" called from ")[2]  # the path inside the tree
        assert site.startswith("common/simpleconfig.cpp:Lock(") and site.endswith(")"), outcome
        assert outcome["waited"] >= 4.5, outcome

        # Still held twice by this thread: a waiter gets it after both releases.
        c.ReleaseConfigLock(config)
        t = threading.Thread(target=other)
        t.start()
        time.sleep(0.3)
        assert t.is_alive()
        c.ReleaseConfigLock(config)
        t.join()
        assert outcome.get("got"), outcome
        print("RESULT ok", flush=True)
    """, timeout=90 * TIME_SCALE))
    assert "RESULT ok" in result.stdout


def test_setting_calls_that_wait_let_other_python_threads_run(unit):
    # Each case waits about a second: for a PRU that answers each of the six
    # power-down requests after 250 ms, or for the settings lock that another
    # Python thread holds. A heartbeat thread must keep beating meanwhile.
    unit.pru("delay 250")
    result = check(unit.run("""
        import threading, time
        import libcorvina as c
        c.CreateSubsystems()
        beats = 0
        def heartbeat():
            global beats
            while True:
                beats += 1
                time.sleep(0.01)
        threading.Thread(target=heartbeat, daemon=True).start()

        def standby_under_the_lock():
            s = c.GetPreampSettingLock()
            s.SetStandby(True)
            c.ReleasePreampSettingLock(s)

        def setter_while_another_thread_holds_the_lock():
            held = threading.Event()
            def holder():
                s = c.GetPreampSettingLock()
                held.set()
                time.sleep(1.0)
                c.ReleasePreampSettingLock(s)
            t = threading.Thread(target=holder)
            t.start()
            held.wait()
            c.GetPreampSetting().SetMute(True)  # its recomputation takes the settings lock
            t.join()

        for case in (standby_under_the_lock, setter_while_another_thread_holds_the_lock):
            before, start = beats, time.monotonic()
            case()
            waited, beaten = time.monotonic() - start, beats - before
            assert waited >= 0.9, (case.__name__, waited)
            assert beaten >= 20, (case.__name__, beaten, waited)
            print("RESULT", case.__name__, beaten, round(waited, 2), flush=True)
        c.CleanupSubsystems()
    """, timeout=90 * TIME_SCALE))
    assert result.stdout.count("RESULT") == 2, result.stdout


def test_lock_calls_out_of_order_raise_python_errors(bare):
    check(bare.run("""
        import libcorvina as c
        def raises(kind, call):
            try:
                call()
            except kind as e:
                return str(e)
            raise AssertionError("no error")
        assert "CreateSubsystems" in raises(RuntimeError, c.GetPreampSettingLock)
        raises(TypeError, lambda: c.ReleaseConfigLock(None))
        raises(TypeError, lambda: c.ReleasePreampSettingLock(None))
        # Releasing a lock this thread does not hold.
        raises(RuntimeError, lambda: c.ReleaseConfigLock(c.GetSimpleConfig()))
        # A held lock stays held when a foreign configuration is "released".
        held = c.GetConfigLock()
        raises(RuntimeError, lambda: c.ReleaseConfigLock(c.SimpleConfig("other.txt", "")))
        c.ReleaseConfigLock(held)
        raises(RuntimeError, lambda: c.ReleaseConfigLock(held))
        print("RESULT ok", flush=True)
    """))


def test_texts_that_are_not_utf8_reach_python_with_replacement_characters(unit):
    # The configuration file and the names in it come from outside: bytes
    # that are not UTF-8 read as U+FFFD, as in the logger's module.
    (unit.root / "writeable" / "config").write_bytes(
        b"input_2_name Ph\xffno\noutput_1_name Kitchen \xe9\nnote caf\xc3\xa9 \xed\xa0\x80!\n")
    (unit.root / "own.txt").write_bytes(b"title \x80\x81 end\n")
    check(unit.run("""
        import libcorvina as c
        c.CreateSubsystems()
        s = c.GetPreampSettingLock()
        assert s.GetInputDevice(1).name == "Ph\\ufffdno", ascii(s.GetInputDevice(1).name)
        assert s.GetOutputDevice(0).name == "Kitchen \\ufffd", ascii(s.GetOutputDevice(0).name)
        c.ReleasePreampSettingLock(s)
        config = c.GetConfigLock()
        assert config.Get("note", "") == "caf\\xe9 \\ufffd\\ufffd\\ufffd!", ascii(config.Get("note", ""))
        c.ReleaseConfigLock(config)
        own = c.SimpleConfig("own.txt", "")
        assert own.Load("own.txt", False)
        assert own.Get("title", "") == "\\ufffd\\ufffd end", ascii(own.Get("title", ""))
        c.CleanupSubsystems()
    """))


def test_set_config_file_replaces_the_main_configuration_before_create(unit):
    (unit.root / "writeable" / "config").write_text("master_volume -300\n")
    (unit.root / "other.conf").write_text("default_volume -400\nmaster_volume -150\n")
    check(unit.run("""
        import libcorvina as c
        config = c.GetSimpleConfig()
        c.SetConfigFile("other.conf")
        assert c.GetSimpleConfig().GetAsInt("master_volume", 0) == -150
        assert config.GetAsInt("master_volume", 0) == -150  # the same object
        c.CreateSubsystems()
        assert c.GetPreampSetting().GetMasterVolume() == -150
        c.SetConfigFile("missing.conf")  # logged, not raised
        c.CleanupSubsystems()
    """))


def test_cleanup_as_first_call_makes_and_destroys_a_manager(bare):
    result = check(bare.run("""
        import libcorvina as c
        c.SetupLogging("app")
        c.CleanupSubsystems()
        c.CleanupSubsystems()
    """))
    log = (bare.root / "logout" / "app.log").read_text()
    assert log.count("AmpSubsystemManager Destroying Subsystems...") == 2
    assert log.count("/writeable/config") >= 2  # each new manager reads it again
    assert "Creating Subsystems" not in log
    assert result.returncode == 0


def test_setup_logging_writes_the_header_and_is_refused_after_a_log_line(bare):
    check(bare.run("""
        import libcorvina as c
        c.SetupLogging("first")
        c.GetSimpleConfig()  # logs that /writeable/config cannot be read
    """))
    first = (bare.root / "logout" / "first.log").read_text()
    assert first.startswith("Amplifier, version 0.81\n")
    assert first.count("Amplifier, version") == 1, first  # not again for the lines logged at exit
    assert "Unable to find or open that file" in first

    (bare.root / "logout" / "first.log").unlink()
    result = check(bare.run("""
        import libcorvina as c
        c.GetSimpleConfig()
        c.SetupLogging("second")
    """))
    assert "Attempt to call Logger::setup after initialization ignored." in result.stdout + result.stderr
    assert not (bare.root / "logout" / "second.log").exists()


def test_emergency_shutdown_ends_the_process_with_187(bare):
    result = bare.run("""
        import libcorvina as c
        c.SetupLogging("app")
        c.EmergencyShutdown()
        print("RESULT returned", flush=True)
    """)
    assert result.returncode == 187, result.stdout + result.stderr
    assert "RESULT returned" not in result.stdout
    log = (bare.root / "logout" / "app.log").read_text()
    assert log.index("Emergency shutdown backtrace:") < log.index("About to exit.")
    # The Lua thread's step runs whether or not the subsystems were created.
    assert (log.index("Stopping Lua thread before quitting...") < log.index("Stopping Lua thread...")
            < log.index("Lua thread stopped") < log.index("Stopping SDL before quitting...")), log
