"""Every name the module binds: enumerations, value classes, containers and
the configuration class, checked in a process of their own."""
from conftest import check

KEY_MAP = [
    ("LEFT_INPUT_DC", 2), ("RIGHT_INPUT_DC", 3), ("LEFT_CLIPPING", 4), ("RIGHT_CLIPPING", 5),
    ("LEFT_OUTPUT_DC", 6), ("RIGHT_OUTPUT_DC", 7), ("LEFT_THERMAL_ERROR", 8), ("RIGHT_THERMAL_ERROR", 25),
    ("LEFT_POS_15VOLT_ERROR", 9), ("RIGHT_POS_15VOLT_ERROR", 10), ("LEFT_NEG_15VOLT_ERROR", 11),
    ("RIGHT_NEG_15VOLT_ERROR", 16), ("LEFT_POS_IV_ERROR", 17), ("RIGHT_POS_IV_ERROR", 18),
    ("LEFT_NEG_IV_ERROR", 19), ("RIGHT_NEG_IV_ERROR", 20), ("LEFT_POS_BRUTEVOLT_ERROR", 21),
    ("RIGHT_POS_BRUTEVOLT_ERROR", 22), ("LEFT_NEG_BRUTEVOLT_ERROR", 23), ("RIGHT_NEG_BRUTEVOLT_ERROR", 24),
    ("RIGHT_7461_PLUS1", 30), ("RIGHT_7461_PLUS2", 31), ("LEFT_7461_PLUS1", 32), ("LEFT_7461_PLUS2", 33),
    ("LEFT_MONO_PLUS", 34), ("RIGHT_MONO_PLUS", 35), ("TRIG_12V", 36), ("POWER_ON", 37),
    ("LEFT_7461_1", 45), ("LEFT_7461_2", 46), ("RIGHT_7461_1", 38), ("RIGHT_7461_2", 44), ("DIAG", 47),
]
GPIO_MAP = [("RELAY_A", 65), ("RELAY_B", 27), ("RELAY_C", 46), ("RELAY_D", 47), ("RELAY_E", 26),
            ("RELAY_F", 23), ("RELAY_G", 44), ("RELAY_H", 45), ("LEFT_MUTE", 12), ("RIGHT_MUTE", 4)]
RESOLUTIONS = [("RES_0_1", 1), ("RES_0_5", 5), ("RES_1_0", 10), ("NUM_RESOLUTIONS", 3)]


def test_import_alone_opens_no_log_and_reports_the_version(bare):
    check(bare.run("""
        import os
        import libcorvina as c
        assert c.GetSoftwareVersion() == "0.81"
        assert not os.path.exists("logout")
    """))


def test_enumerations_carry_their_values_on_the_type_only(bare):
    check(bare.run(f"""
        import libcorvina as c
        for enum, table in ((c.key_map, {KEY_MAP!r}), (c.gpio_map, {GPIO_MAP!r}),
                            (c.VolumeResolution, {RESOLUTIONS!r})):
            assert sorted(enum.names) == sorted(n for n, _ in table), enum
            for name, value in table:
                member = getattr(enum, name)
                assert isinstance(member, int) and member == value, (name, int(member))
                assert not hasattr(c, name), name
    """))


def test_value_classes_are_copies_with_their_attributes(bare):
    check(bare.run("""
        import libcorvina as c
        limit = c.VolumeLimit()
        assert (limit.first, limit.second) == (0, 0)
        limit.first, limit.second = -250, 3
        assert (limit.first, limit.second) == (-250, 3)

        info = c.ErrorInfo()
        assert (info.first, info.second) == (0, "")
        info.first, info.second = 4, "2017-01-02 03:04"
        assert (info.first, info.second) == (4, "2017-01-02 03:04")

        inp = c.InputDevice("Phono", 3, -20, 5, True, False, True)
        assert (inp.name, inp.index, inp.trim, inp.balance) == ("Phono", 3, -20, 5)
        assert (inp.polarity, inp.theater_mode, inp.recordable) == (True, False, True)
        out = c.OutputDevice("Main", -30, True, False)
        assert (out.name, out.volume, out.mute, out.polarity, out.polarity_temp) == ("Main", -30, True, False, False)
        usb = c.usbInfo("STICK", "/dev/sda1")
        assert (usb.label, usb.path, usb.configured, usb.update_package_name_, usb.duplicate) == \\
            ("STICK", "/dev/sda1", False, "", False)

        for obj, attr in ((inp, "name"), (inp, "index"), (out, "volume"), (out, "polarity_temp"),
                          (usb, "label"), (usb, "configured")):
            try:
                setattr(obj, attr, getattr(obj, attr))
            except AttributeError:
                continue
            raise AssertionError(attr + " is writable")
    """))


def test_wrong_arguments_raise_the_argument_error(bare):
    check(bare.run("""
        import libcorvina as c
        def refused(call):
            try:
                call()
            except TypeError as e:  # Boost.Python.ArgumentError derives from TypeError
                return type(e).__name__
            raise AssertionError("accepted")
        assert refused(lambda: c.usbInfo()) == "ArgumentError"
        assert refused(lambda: c.InputDevice("a", 1)) == "ArgumentError"
        assert refused(lambda: c.SimpleConfig("only one")) == "ArgumentError"
        assert refused(lambda: c.SetConfigFile(5)) == "ArgumentError"
        assert refused(lambda: c.PreampSetting.SetVolumeResolution(None, 5)) == "ArgumentError"
    """))


def test_containers_index_iterate_and_copy(bare):
    check(bare.run("""
        import libcorvina as c
        def entry(n, t):
            e = c.ErrorInfo(); e.first, e.second = n, t
            return e
        errors = c.AmpErrorVector()
        errors.append(entry(1, "a"))
        errors.extend([entry(2, "b"), entry(3, "c")])
        assert len(errors) == 3 and errors[1].second == "b"
        assert [e.first for e in errors[1:]] == [2, 3]
        errors[0] = entry(9, "z")
        del errors[2]
        assert [(e.first, e.second) for e in errors] == [(9, "z"), (2, "b")]
        assert entry(2, "b") in errors

        book = c.AmpErrorMap()
        book["over-temperature"] = errors
        book["clipping"] = c.AmpErrorVector()
        assert len(book) == 2 and "clipping" in book
        items = {e.key(): len(e.data()) for e in book}
        assert items == {"over-temperature": 2, "clipping": 0}
        assert type(next(iter(book))).__name__.endswith("AmpErrorMap_entry")
        del book["clipping"]
        assert list(e.key() for e in book) == ["over-temperature"]
    """))


def test_simple_config_made_from_python_is_its_own_file(bare):
    path = bare.root / "own.conf"  # relative to the working directory, as unit paths are not
    path.write_text("Alpha 1\nbeta yes\ngamma 2.5\n# note\n")
    check(bare.run("""
        import libcorvina as c
        conf = c.SimpleConfig("unused.txt", "")
        assert conf.Load("own.conf", True)
        assert conf.GetAsInt("alpha", 0) == 1 and conf.GetAsInt("ALPHA", 0) == 1
        assert conf.GetAsBool("beta", False) is True
        assert conf.GetAsDouble("gamma", 0.0) == 2.5
        assert conf.Get("missing", "dflt") == "dflt"
        assert conf.Set("delta", "Four", False)
        assert conf.SetCaseSensitive("Echo", "Five", False)
        conf.Erase("gamma")
        assert conf.Get("gamma", "gone") == "gone"
        assert conf.Save("own.conf", False)
        # Not the manager's configuration.
        assert c.GetSimpleConfig().Get("delta", "none") == "none"
    """))
    saved = path.read_text()
    # Set lower-cases the value, SetCaseSensitive keeps it; keys are always lower case.
    assert "delta four" in saved and "echo Five" in saved and "gamma" not in saved
