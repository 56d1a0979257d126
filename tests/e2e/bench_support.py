"""What the benchmarks share: one JSON line per figure, with the floor measured in the same run on
the same work and the machine's 1-minute load average at the time of the figure.

    {"name", "value", "unit", "floor_name", "floor", "ratio", "target", "load"}

ratio = value / floor (null when the floor is 0 or missing); target is a short text such as
"<= 0.5 ms" or "ratio <= 2", or null."""
import json
import os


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
