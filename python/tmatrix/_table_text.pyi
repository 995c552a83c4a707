"""Number conversion of well-log files in the C++ core: LAS data sections and CSV rows.

Type stubs of the compiled module behind :mod:`tmatrix.io`, which is the
interface to use (read_log, write_log). The readers take plain decimal
numbers only and stop at the first line that is not a complete row of them,
so that the caller can read such a file the careful way.
"""

from typing import Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

def read_blank_separated(data: Union[bytes, bytearray, memoryview], columns: int, threads: int = 0) -> Tuple[npt.NDArray[np.float64], bool, int]:
    """Rows of `columns` numbers separated by blanks, one row per line; a carriage return ends a line only
    before a line feed (elsewhere it stops the reader).

    Returns (values of shape (rows, columns), complete, stopped_line): the
    rows before the first line that is not such a row, whether every line
    was read, and that line (from 1) when not. Large texts are read in
    `threads` parts at once (0: one per core).
    """

def read_delimited(data: Union[bytes, bytearray, memoryview], delimiter: str, columns: int,
                   threads: int = 0) -> Tuple[npt.NDArray[np.float64], bool, int]:
    """Rows of `columns` fields separated by `delimiter`: plain decimal numbers, or empty or 'nan' for NaN.

    Returns (values, complete, stopped_line) as :func:`read_blank_separated`.
    """

def format_las_rows(values: npt.ArrayLike, digits: int, null_text: str, width: int, threads: int = 0) -> bytes:
    """LAS data rows: each value '%.<digits>g', right-aligned in `width` characters after a blank; NaN as
    `null_text`. `values` is (rows, columns)."""

def format_delimited_rows(values: npt.ArrayLike, delimiter: str, threads: int = 0) -> bytes:
    """CSV rows: the shortest text that reads back to each value (Python's repr), NaN as an empty field."""

def format_las_columns(columns: Sequence[npt.ArrayLike], digits: int, null_text: str, width: int,
                       threads: int = 0) -> bytes:
    """:func:`format_las_rows` of a table given as 1-D columns of one length, without gathering them. Rows are
    formatted in blocks on `threads` threads at once (0: one per core) and joined in order."""

def format_delimited_columns(columns: Sequence[npt.ArrayLike], delimiter: str, threads: int = 0) -> bytes:
    """:func:`format_delimited_rows` of a table given as 1-D columns of one length."""

def round_to_significant(values: npt.ArrayLike, digits: int) -> npt.NDArray[np.float64]:
    """The values that the '%.<digits>g' texts of `values` read back as (inf beyond the largest double)."""
