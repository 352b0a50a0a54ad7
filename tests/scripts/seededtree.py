"""Runs a tree check of scripts/ on a small tree written for the case, as the checks' own tests do."""
import os
import subprocess
import sys


def check_seeded_tree(check, tree, top, changes, problem):
    """Writes `tree` with `changes` over it under `top`, runs the script `check` on it and asserts its
    verdict: it passes when `problem` is None, else it fails and names the problem."""
    for path, text in dict(tree, **changes).items():
        os.makedirs(os.path.join(top, os.path.dirname(path)), exist_ok=True)
        with open(os.path.join(top, path), "w") as f:
            f.write(text)
    result = subprocess.run([sys.executable, check, str(top)], capture_output=True, text=True, timeout=60)
    if problem is None:
        assert result.returncode == 0, result.stdout
    else:
        assert result.returncode == 1, result.stdout
        assert problem in result.stdout, result.stdout
