"""Random calls of every function that libcorvina and libvantor bind, with
arguments of random types and extreme values, in both import orders. A call
may raise a Python exception; the process must never crash, hang, end
through the emergency shutdown or trip the sanitizers (this test also runs in
the sanitizer build). The calls run without a network: the update check and
anything else that would reach out find none."""
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import LIB
from patience import TIME_SCALE

ORDERS = {"vantor_first": "import libvantor as v\nimport libcorvina as c\n",
          "corvina_first": "import libcorvina as c\nimport libvantor as v\n"}

FUZZ = r'''
import math, random, re, sys, time

SEED, CALLS = int(sys.argv[1]), int(sys.argv[2])
rng = random.Random(SEED)
trail = open("fuzz-trail.txt", "w", buffering=1)  # what ran when, if the process dies or hangs

INTS = [0, 1, -1, 2, 5, 15, 16, 100, -100, 1000, -1001, 90000, 2**31 - 1, -2**31, 2**31, -2**31 - 1,
        2**32 - 1, 2**32, 2**63 - 1, -2**63, 2**63, -2**63 - 1, 2**64, 2**70, -2**70]
FLOATS = [0.0, -0.0, 0.5, -1.5, 1e308, -1e308, 5e-324, math.inf, -math.inf, math.nan]
# No text starts with "/" or climbs with "../": file names stay in the unit root.
TEXTS = ["", " ", "x", "key value", "a\nb", "# note", "=", "\t", "caf\u00e9", "\ud800", "\x00", "x\x00y",
         "x" * 5000, "..", "%s%n%x", "input_1_name", "max_volume 100", "\ufffd\U0001f50a", "\xff"]

# Objects of the application's own, beside the manager's.
OWN_SETTINGS = c.PreampSetting()
OWN_CONFIGS = [c.SimpleConfig(name, prefix) for name, prefix in (("fuzz.conf", ""), ("", "\t"), ("x" * 5000, "x"))]

def wrong():
    return rng.choice([None, 0, -2**70, 1.5, math.nan, "text", "\ud800", b"\xff", [], {}, object(),
                       c.VolumeResolution.RES_0_5, c.VolumeLimit(), OWN_SETTINGS])

def own_config():
    return rng.choice(OWN_CONFIGS)

def instance(kind):
    if kind == "PreampSetting":
        return rng.choice([c.GetPreampSetting() or OWN_SETTINGS, OWN_SETTINGS])
    if kind == "SimpleConfig":
        return rng.choice([c.GetSimpleConfig() or own_config(), own_config()])
    if kind == "Logger":
        return v.Logger()
    if kind == "VolumeLimit":
        limit = c.VolumeLimit()
        try:
            limit.first, limit.second = value("int"), value("int")
        except Exception:
            pass
        return limit
    for module in (c, v):
        cls = getattr(module, kind, None)
        if type(cls).__name__ == "enum":
            return rng.choice(list(cls.values.values()))
    return wrong()

def value(kind):
    if rng.random() < 0.1:
        return wrong()
    if kind == "int":
        return rng.choice(INTS) if rng.random() < 0.8 else rng.randint(-2**40, 2**40)
    if kind == "bool":
        return rng.random() < 0.5
    if kind == "str":
        return rng.choice(TEXTS)
    if kind == "float":
        return rng.choice(FLOATS)
    if kind == "object":
        return rng.choice([value("int"), value("str"), wrong()])
    return instance(kind)

SIGNATURE = re.compile(r"^\w+\((.*?)\) ->", re.M)

def signatures(function):
    found = [re.findall(r"\((\w+)\)arg\d+", m.group(1)) for m in SIGNATURE.finditer(function.__doc__ or "")]
    return found or [[]]

# Functions whose use is checked elsewhere or that end the process; the
# subsystems and lock calls run in an order of their own below. The upload
# runs outside tools (sync, the upload script) on a thread of its own.
SET_APART = {"EmergencyShutdown", "CreateSubsystems", "CleanupSubsystems", "StartLuaThread", "GetConfigLock",
             "ReleaseConfigLock", "GetPreampSettingLock", "ReleasePreampSettingLock", "uploadLogFiles"}
targets = []  # (name, callable, signatures)
properties = []  # (class name, attribute, writable)
for module in (c, v):
    for name, thing in sorted(vars(module).items()):
        if type(thing).__name__ == "function" and name not in SET_APART:
            targets.append((name, thing, signatures(thing)))
        elif type(thing).__name__ == "class":
            targets.append((name, thing, [s[1:] for s in signatures(thing.__init__)]))
            for attr, member in sorted(vars(thing).items()):
                if type(member).__name__ == "function" and attr != "__init__":
                    targets.append((name + "." + attr, member, signatures(member)))
                elif isinstance(member, property):
                    properties.append((name, attr, member.fset is not None))

def describe(args):
    return ", ".join(repr(a)[:60] for a in args)

def one_call():
    if properties and rng.random() < 0.1:
        kind, attr, writable = rng.choice(properties)
        target = instance(kind)
        trail.write(f"{time.monotonic():.2f} {kind}.{attr} on {target!r}\n")
        getattr(target, attr)
        if writable:
            setattr(target, attr, value("object" if attr == "second" else "int"))
        return
    name, function, sigs = rng.choice(targets)
    args = [value(kind) for kind in rng.choice(sigs)]
    if rng.random() < 0.05:
        args = args[:-1] if args and rng.random() < 0.5 else args + [wrong()]
    trail.write(f"{time.monotonic():.2f} {name}({describe(args)})\n")
    function(*args)

def calls(n):
    for _ in range(n):
        try:
            one_call()
        except SystemError:
            raise  # a binding that failed without setting an error
        except Exception:
            pass

SANE = {"int": 0, "bool": False, "str": "x", "float": 0.0, "object": 0}

def sweep():
    """Every extreme number and odd text in every place of every function
    that takes one, the other arguments plain."""
    for name, function, sigs in targets:
        for kinds in sigs:
            for place, kind in enumerate(kinds):
                for extreme in {"int": INTS, "float": FLOATS, "str": TEXTS}.get(kind, []):
                    args = [SANE[k] if k in SANE else instance(k) for k in kinds]
                    args[place] = extreme
                    trail.write(f"{time.monotonic():.2f} {name}({describe(args)})\n")
                    s = c.GetPreampSettingLock()
                    try:
                        function(*args)
                    except SystemError:
                        raise
                    except Exception:
                        pass
                    finally:
                        c.ReleasePreampSettingLock(s)

def under_settings_lock(n):
    s = c.GetPreampSettingLock()
    try:
        calls(n)
    finally:
        c.ReleasePreampSettingLock(s)

def lock_misuse():
    for release in (c.ReleaseConfigLock, c.ReleasePreampSettingLock):
        for wrong_one in (None, 0, "x", c.PreampSetting(), own_config(), c.GetSimpleConfig()):
            trail.write(f"{release.__name__}({wrong_one!r})\n")
            try:
                release(wrong_one)
            except Exception:
                pass
    config = c.GetConfigLock()
    calls(20)
    c.ReleaseConfigLock(config)

calls(CALLS // 10)  # no subsystems yet
lock_misuse()
c.CreateSubsystems()
sweep()
for _ in range(CALLS // 20):
    if rng.random() < 0.7:
        under_settings_lock(10)
    else:
        calls(10)
lock_misuse()
c.CleanupSubsystems()
calls(CALLS // 10)
c.CreateSubsystems()
under_settings_lock(CALLS // 20)
c.CleanupSubsystems()
print("RESULT done", flush=True)
'''


@pytest.mark.timeout(300)
@pytest.mark.parametrize("order", sorted(ORDERS))
def test_random_calls_never_crash_the_process(unit, order):
    # The update server is on loopback as well; the namespace has no other
    # network to reach.
    (unit.root / "writeable" / "config").write_text("update_server http://127.0.0.1:9\n")
    env = dict(os.environ, AMP_ROOT=str(unit.root), PYTHONPATH=LIB)
    # FUZZ_SEED and FUZZ_CALLS run other or longer sequences by hand.
    seed, calls = int(os.environ.get("FUZZ_SEED", 8416)), int(os.environ.get("FUZZ_CALLS", 3000))
    script = ORDERS[order] + textwrap.dedent(FUZZ)
    try:
        result = subprocess.run(["unshare", "-n", sys.executable, "-c", script, str(seed), str(calls)],
                                cwd=unit.root, env=env, capture_output=True, text=True, errors="replace",
                                timeout=240 * TIME_SCALE)
        status, output = result.returncode, result.stdout + result.stderr
    except subprocess.TimeoutExpired as e:
        status, output = "timeout", str(e.stdout) + str(e.stderr)
    trail = (unit.root / "fuzz-trail.txt").read_text(errors="replace").splitlines()[-5:]
    report = f"status {status}, seed {seed}; last calls:\n" + "\n".join(trail) + "\n" + output[-4000:]
    assert status == 0 and "RESULT done" in output, report
    for sign in ("runtime error:", "AddressSanitizer", "Emergency shutdown", "Timed pthread lock expired"):
        assert sign not in output, report
