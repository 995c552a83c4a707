"""The order of the gallery: from one rock to a whole well and a cluster."""

import os

ORDER = [
    "porosity_sweep.py",
    "dispersion.py",
    "anisotropy.py",
    "example_well.py",
    "well_log.py",
    "template.py",
    "calibration.py",
    "stress_calibration.py",
    "dask_run.py",
    "timelapse.py",
]


class ExampleOrder:
    """Sort key of sphinx-gallery: the position in ORDER, then the name (importable, so it pickles)."""

    def __init__(self, src_dir=""):
        self.src_dir = src_dir

    def __call__(self, filename):
        name = os.path.basename(filename)
        return (ORDER.index(name) if name in ORDER else len(ORDER), name)

    def __repr__(self):
        return "ExampleOrder"
