"""Runs a tree check of scripts/ on a small tree written for the case, as the checks' own tests do.

The check's main() runs in this interpreter, as the command line runs it: a process of its own per
case would cost seconds each on a loaded machine, for a check that takes milliseconds."""
import contextlib
import importlib.util
import io
import os
import sys

_scripts = {}


def run_check(check, top):
    """The exit status and output of the script `check` run on the tree at `top`."""
    if check not in _scripts:
        found = importlib.util.spec_from_file_location(os.path.splitext(os.path.basename(check))[0], check)
        _scripts[check] = importlib.util.module_from_spec(found)
        found.loader.exec_module(_scripts[check])
    out, argv = io.StringIO(), sys.argv
    sys.argv = [check, str(top)]
    try:
        with contextlib.redirect_stdout(out):
            status = _scripts[check].main()
    finally:
        sys.argv = argv
    return status, out.getvalue()


def check_seeded_tree(check, tree, top, changes, problem):
    """Writes `tree` with `changes` over it under `top`, runs the script `check` on it and asserts its
    verdict: it passes when `problem` is None, else it fails and names the problem."""
    for path, text in dict(tree, **changes).items():
        os.makedirs(os.path.join(top, os.path.dirname(path)), exist_ok=True)
        with open(os.path.join(top, path), "w") as f:
            f.write(text)
    status, output = run_check(check, top)
    if problem is None:
        assert status == 0, output
    else:
        assert status == 1, output
        assert problem in output, output
