"""Checks of the values a caller passes: refused when wrong, never converted or clamped."""

import numbers


def integer(name, value, low, high):
    """``value`` as an int within low..high: a TypeError for anything but an integer (a bool or a
    float included), a ValueError naming the range otherwise."""
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an integer, not {type(value).__name__} {value!r}")
    value = int(value)
    if not low <= value <= high:
        raise ValueError(f"{name} must be between {low} and {high}, not {value}")
    return value
