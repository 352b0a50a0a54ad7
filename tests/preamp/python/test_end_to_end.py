"""The main road: set up logging, create the subsystems, change settings
under the settings lock, see the words in the PRU mailbox, save the main
configuration and clean up."""
from conftest import check

# Slow-SPI words: selector (register 0) and attenuators (registers 1 to 3).
SELECTOR_INPUT0_AUX0 = 0x2403
SELECTOR_INPUT2_AUX0 = 0x3403
LEVEL_MINUS_20DB = 0x0051
OFF_REGISTER1, OFF_REGISTERS23 = 0x1FFD, 0x03FD


def test_settings_changes_reach_the_mailbox_and_the_saved_configuration(unit):
    (unit.root / "writeable" / "config").write_text(
        "default_volume -400\nmaster_volume -300\ncurrent_input 0\ncurrent_aux 0\n")
    result = check(unit.run("""
        import mmap, os, struct, time
        import libcorvina as c

        ram = mmap.mmap(os.open(os.environ["AMP_ROOT"] + "/dev/mem", os.O_RDWR), 0x2000, offset=0x4A310000)
        def acknowledged():
            return struct.unpack_from("<I", ram, 0x1510)[0]
        def wait_for_ack(n):
            end = time.monotonic() + 10 * int(os.environ.get("QUELLON_TEST_TIME_SCALE", "1"))
            while acknowledged() < n:
                assert time.monotonic() < end, f"ack {acknowledged()} never reached {n}"
                time.sleep(0.005)

        c.SetupLogging("preamp")
        c.CreateSubsystems()
        start = acknowledged()
        s = c.GetPreampSettingLock()
        assert s.GetMasterVolume() == -300
        s.SetMasterVolume(-200)
        wait_for_ack(start + 4)
        s.SetCurrentInput(2)
        wait_for_ack(start + 5)
        s.SetMute(True)
        wait_for_ack(start + 8)
        c.ReleasePreampSettingLock(s)

        config = c.GetConfigLock()
        s = c.GetPreampSetting()
        config.Set("master_volume", str(s.GetMasterVolume()), False)
        config.Set("current_input", str(s.GetCurrentInput()), False)
        config.Set("mute", "1" if s.GetMute() else "0", False)
        assert config.Save("", False)
        c.ReleaseConfigLock(config)
        del s, config
        c.CleanupSubsystems()
        print("RESULT start", start, flush=True)
    """))
    start = int(next(line for line in result.stdout.splitlines() if line.startswith("RESULT")).split()[2])
    expected = [
        (0, SELECTOR_INPUT0_AUX0, SELECTOR_INPUT0_AUX0),
        (1, LEVEL_MINUS_20DB, LEVEL_MINUS_20DB),
        (2, LEVEL_MINUS_20DB, LEVEL_MINUS_20DB),
        (3, LEVEL_MINUS_20DB, LEVEL_MINUS_20DB),
        (0, SELECTOR_INPUT2_AUX0, SELECTOR_INPUT2_AUX0),
        (1, OFF_REGISTER1, OFF_REGISTER1),
        (2, OFF_REGISTERS23, OFF_REGISTERS23),
        (3, OFF_REGISTERS23, OFF_REGISTERS23),
    ]
    writes = unit.all_writes()
    assert [(reg, left, right) for _, reg, left, right in writes] == expected
    assert [seq for seq, *_ in writes] == list(range(start + 1, start + 9))

    saved = dict(line.split(None, 1) for line in unit.config_text().splitlines() if line.strip())
    assert saved["master_volume"] == "-200"
    assert saved["current_input"] == "2"
    assert saved["mute"] == "1"
    assert saved["default_volume"] == "-400"

    log = (unit.root / "logout" / "preamp.log").read_text()
    assert log.startswith("Amplifier, version 0.81\n")
    assert "AmpSubsystemManager Creating Subsystems..." in log
    assert "...AmpSubsystemManager reporting all subsystems destroyed." in log
