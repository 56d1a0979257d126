"""What the benchmarks share: one JSON line per figure, with the floor measured in the same run on
the same work and the machine's 1-minute load average at the time of the figure.

    {"name", "value", "unit", "floor_name", "floor", "ratio", "target", "load"}

ratio = value / floor (null when the floor is 0 or missing); target is a short text such as
"<= 0.5 ms" or "ratio <= 2", or null.

A bench that imports this module runs in a home of its own, as a test does under ctest: a scratch
folder made at import and removed at exit, with TOVRANI_DATA_DIR and the XDG folders unset, so a
`tovrani` it starts without a folder of its own writes there, never into the user's real home."""
import atexit
import json
import os
import shutil
import tempfile


def _own_home():
    home = tempfile.mkdtemp(prefix="tovrani-bench-home-")
    atexit.register(shutil.rmtree, home, True)
    os.environ["HOME"] = home
    for name in ("TOVRANI_DATA_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"):
        os.environ.pop(name, None)


_own_home()


def _num(x):
    return None if x is None else round(float(x), 3)


def emit(name, value, unit, floor_name, floor, target=None, **extra):
    """Prints one figure as a JSON line and returns it as a dict. extra keys (for example the
    sample count) go after the common ones."""
    ratio = value / floor if floor else None
    line = {"name": name, "value": _num(value), "unit": unit, "floor_name": floor_name, "floor": _num(floor),
            "ratio": _num(ratio), "target": target, "load": round(os.getloadavg()[0], 2)}
    line.update(extra)
    print(json.dumps(line), flush=True)
    return line


def pct(xs, p):
    """The p-th percentile of xs (nearest rank, no interpolation)."""
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(len(xs) * p / 100))]
