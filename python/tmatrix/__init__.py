"""Effective elastic response of porous, fluid-saturated rocks by the T-matrix method."""

from . import _core

__all__ = ["_core"]
__version__ = "0.1.0"
