// Tables of numbers as text, read and written at the speed of the number
// conversion (std::from_chars, std::to_chars): the data sections of LAS files
// and the rows of CSV files.
//
// The readers take only the plain case (decimal numbers, one row per line, the
// right number of fields) and stop where anything else begins, so that the
// caller can hand such a file to a careful reader that explains the problem;
// a value they do read is the correctly rounded double of its text, as
// Python's float() gives.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tmatrix::io {

// How far a reader got through its text.
struct TableReading {
    std::size_t rows = 0;          // complete rows read (blank lines do not count)
    bool complete = false;         // every line was read
    std::size_t stopped_line = 0;  // when not complete: the line (from 1) where the reader stopped
};

// Rows of `columns` numbers separated by blanks (spaces, tabs), one row per line (an unwrapped LAS ~ASCII
// section) ending in LF or CRLF (a carriage return elsewhere stops the reader); blank lines are skipped. The values are
// appended to `values` row by row; on a stop, only complete rows stay.
TableReading read_blank_separated(std::string_view text, std::size_t columns, std::vector<double>& values);

// Rows of `columns` fields separated by `delimiter` (CSV without quotes), one
// row per line; a field is a decimal number with blanks around it, or empty
// or "nan" (any case) for a missing value (NaN). Lines of blanks only are
// skipped.
TableReading read_delimited(std::string_view text, char delimiter, std::size_t columns, std::vector<double>& values);

// The readers above over `threads` parts of a large text (0: one per core),
// split at line ends and read at the same time; the same result as one
// reader, with the stopped line counted in the whole text.
TableReading read_blank_separated_in_parts(std::string_view text, std::size_t columns, std::vector<double>& values,
                                           unsigned threads);
TableReading read_delimited_in_parts(std::string_view text, char delimiter, std::size_t columns,
                                     std::vector<double>& values, unsigned threads);

// printf's "%.{digits}g" of a value (1 <= digits <= 17).
void append_significant(std::string& out, double value, int digits);

// Python's repr() of a float: the shortest text that reads back to the same
// double, in fixed notation for exponents -4 to 15 and scientific otherwise.
void append_shortest(std::string& out, double value);

// LAS data rows as lasio writes them: every value "%.{digits}g", right-aligned
// in `width` characters after one blank; NaN as `null_text`. `values` holds
// `rows` x `columns` doubles, row-major.
void append_las_rows(std::string& out, const double* values, std::size_t rows, std::size_t columns, int digits,
                     std::string_view null_text, std::size_t width);

// The same over `threads` blocks of rows at a time (0: one per core).
void append_las_rows_in_parts(std::string& out, const double* values, std::size_t rows, std::size_t columns,
                              int digits, std::string_view null_text, std::size_t width, unsigned threads);

// The same for a table held as one array per column: value (r, c) is
// columns[c][r], for r below `rows`.
void append_las_columns_in_parts(std::string& out, const std::vector<const double*>& columns, std::size_t rows,
                                 int digits, std::string_view null_text, std::size_t width, unsigned threads);

// CSV rows: the shortest text of every value (append_shortest), NaN as an
// empty field, fields joined by `delimiter`.
void append_delimited_rows(std::string& out, const double* values, std::size_t rows, std::size_t columns,
                           char delimiter);

// The same over `threads` blocks of rows at a time (0: one per core).
void append_delimited_rows_in_parts(std::string& out, const double* values, std::size_t rows, std::size_t columns,
                                    char delimiter, unsigned threads);

// The same for a table held as one array per column (columns[c][r]).
void append_delimited_columns_in_parts(std::string& out, const std::vector<const double*>& columns,
                                       std::size_t rows, char delimiter, unsigned threads);

// The value that the "%.{digits}g" text of each value reads back as (NaN stays
// NaN; a value beyond the largest double in that many digits becomes inf).
void round_to_significant(const double* values, double* out, std::size_t count, int digits);

}  // namespace tmatrix::io
