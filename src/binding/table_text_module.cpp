// tmatrix._table_text: the number conversion of well-log files (LAS data
// sections, CSV rows) in the core. Arguments are converted and checked with
// the interpreter lock held; reading and formatting run without it.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/pybind11.hpp"
#include "io/number_text.hpp"

namespace tmatrix::binding {

namespace {

// The bytes of a contiguous buffer (bytes, bytearray, memoryview), held as long as `view` lives: a bytearray
// whose buffer is exported cannot be resized meanwhile.
struct TextBuffer {
    Py_buffer view{};
    explicit TextBuffer(const py::object& data) {
        // PyBUF_C_CONTIGUOUS makes an exporter that cannot hand over one contiguous block fail
        // with a Python error set, which is rethrown here. Because the constructor then throws,
        // the destructor never runs, so PyBuffer_Release is only ever called on a buffer that was
        // obtained.
        if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) throw py::error_already_set();
    }
    ~TextBuffer() { PyBuffer_Release(&view); }
    // Copying is deleted because a copy would release the same exported buffer a second time.
    TextBuffer(const TextBuffer&) = delete;
    TextBuffer& operator=(const TextBuffer&) = delete;
    std::string_view text() const {
        return {static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len) * static_cast<std::size_t>(view.itemsize)};
    }
};

// pybind11 hands a Python str over as UTF-8, so a separator such as "é" arrives as two bytes and
// is refused here, just like "" or ",,".
char one_character(const std::string& text, const char* name) {
    if (text.size() != 1) throw py::value_error(std::string(name) + " must be one character; got '" + text + "'");
    return text[0];
}

// The sign is checked before the cast to size_t, so a negative count such as -1 is reported rather
// than wrapping to a huge column count.
std::size_t column_count(py::ssize_t columns) {
    if (columns < 1) throw py::value_error("columns must be at least 1; got " + std::to_string(columns));
    return static_cast<std::size_t>(columns);
}

// Callers ignore the returned value and use this call only as a check. Seventeen significant
// digits are enough to write any double so that it reads back exactly, so a larger request is
// refused.
int digit_count(int digits) {
    if (digits < 1 || digits > 17) throw py::value_error("digits must lie in [1, 17]; got " + std::to_string(digits));
    return digits;
}

// (values of shape (rows, columns), complete, stopped_line): the values own
// the vector the reader filled, without a copy.
py::tuple reading_result(std::vector<double>&& values, const io::TableReading& reading, std::size_t columns) {
    // The vector is moved to the heap so that its storage outlives this call. The capsule deletes
    // it when the NumPy array, its only holder, is freed, and since the array is given the capsule
    // as its base it uses owned->data() directly.
    auto* owned = new std::vector<double>(std::move(values));
    py::capsule free_when_done(owned, [](void* p) { delete static_cast<std::vector<double>*>(p); });
    py::array_t<double> array({static_cast<py::ssize_t>(reading.rows), static_cast<py::ssize_t>(columns)},
                              owned->data(), free_when_done);
    return py::make_tuple(array, reading.complete, reading.stopped_line);
}

// The arguments are checked with the interpreter lock held. A bad column count still releases the
// buffer, because `buffer` is destroyed on unwinding.
py::tuple read_blank_separated(const py::object& data, py::ssize_t columns, unsigned threads) {
    const TextBuffer buffer(data);
    // `text` points into the exported buffer, which stays valid until `buffer` is destroyed at the
    // end of the function, after the lockless read.
    const std::string_view text = buffer.text();
    const std::size_t n = column_count(columns);
    std::vector<double> values;
    io::TableReading reading;
    {
        // Only plain C++ objects (the text, `values`, `reading`) are touched while the lock is
        // released. No Python object may be used inside this block.
        py::gil_scoped_release unlocked;
        reading = io::read_blank_separated_in_parts(text, n, values, threads);
    }
    return reading_result(std::move(values), reading, n);
}

py::tuple read_delimited(const py::object& data, const std::string& delimiter, py::ssize_t columns,
                         unsigned threads) {
    const TextBuffer buffer(data);
    const std::string_view text = buffer.text();
    // The delimiter is validated before the lock is released, so the error can be raised as a
    // Python exception.
    const char separator = one_character(delimiter, "delimiter");
    const std::size_t n = column_count(columns);
    std::vector<double> values;
    io::TableReading reading;
    {
        py::gil_scoped_release unlocked;
        reading = io::read_delimited_in_parts(text, separator, n, values, threads);
    }
    return reading_result(std::move(values), reading, n);
}

// A (rows, columns) table of doubles, row-major.
using Table = py::array_t<double, py::array::c_style | py::array::forcecast>;

std::pair<std::size_t, std::size_t> table_shape(const Table& table) {
    if (table.ndim() != 2) throw py::value_error("values must be 2-D (rows, columns); got " +
                                                 std::to_string(table.ndim()) + " dimensions");
    // Both dimensions come from an array that is already C-contiguous float64, so the row-major
    // offset r * columns + c addresses value (r, c).
    return {static_cast<std::size_t>(table.shape(0)), static_cast<std::size_t>(table.shape(1))};
}

py::bytes format_las_rows(Table values, int digits, const std::string& null_text, py::ssize_t width,
                          unsigned threads) {
    // The forcecast and c_style flags give contiguous float64 values but not necessarily aligned
    // ones, so a misaligned view is copied here before its pointer is read.
    values = aligned(std::move(values));
    const auto [rows, columns] = table_shape(values);
    digit_count(digits);
    // Width is checked before the cast below, where -1 would otherwise become the largest size_t.
    if (width < 0) throw py::value_error("width must not be negative; got " + std::to_string(width));
    std::string out;
    {
        py::gil_scoped_release unlocked;
        io::append_las_rows_in_parts(out, values.data(), rows, columns, digits, null_text,
                                     static_cast<std::size_t>(width), threads);
    }
    // The formatted text is copied into a Python bytes object only after the lock is held again.
    return py::bytes(out);
}

py::bytes format_delimited_rows(Table values, const std::string& delimiter, unsigned threads) {
    values = aligned(std::move(values));
    const auto [rows, columns] = table_shape(values);
    const char separator = one_character(delimiter, "delimiter");
    std::string out;
    {
        py::gil_scoped_release unlocked;
        io::append_delimited_rows_in_parts(out, values.data(), rows, columns, separator, threads);
    }
    return py::bytes(out);
}

// One float64 array per column, all of one length: (arrays kept alive, their data, the length).
struct ColumnArrays {
    // Keeps every converted column alive, since `data` holds raw pointers into them that are read
    // while the lock is released.
    std::vector<InputArray> arrays;
    std::vector<const double*> data;
    std::size_t rows = 0;
};

// The first column sets `rows` and each later one must match it. For example, lengths 5 then 4
// fail with "column 2 has 4 values, column 1 5". An empty sequence gives no columns and rows 0.
ColumnArrays column_arrays(const py::sequence& columns) {
    ColumnArrays table;
    for (const py::handle item : columns) {
        // py::cast throws if an item cannot be converted to a float64 array, so the whole call
        // fails before any formatting.
        InputArray column = aligned(py::cast<InputArray>(item));
        if (column.ndim() != 1)
            throw py::value_error("each column must be 1-D; column " + std::to_string(table.arrays.size() + 1) +
                                  " has " + std::to_string(column.ndim()) + " dimensions");
        const auto rows = static_cast<std::size_t>(column.shape(0));
        if (!table.arrays.empty() && rows != table.rows)
            throw py::value_error("the columns must have one length; column " +
                                  std::to_string(table.arrays.size() + 1) + " has " + std::to_string(rows) +
                                  " values, column 1 " + std::to_string(table.rows));
        table.rows = rows;
        // The pointer is taken before the move. It points into the NumPy data, not into the
        // handle, so it stays valid once the array sits in `arrays`.
        table.data.push_back(column.data());
        table.arrays.push_back(std::move(column));
    }
    return table;
}

py::bytes format_las_columns(const py::sequence& columns, int digits, const std::string& null_text,
                             py::ssize_t width, unsigned threads) {
    const ColumnArrays table = column_arrays(columns);
    digit_count(digits);
    if (width < 0) throw py::value_error("width must not be negative; got " + std::to_string(width));
    std::string out;
    {
        py::gil_scoped_release unlocked;
        io::append_las_columns_in_parts(out, table.data, table.rows, digits, null_text,
                                        static_cast<std::size_t>(width), threads);
    }
    return py::bytes(out);
}

py::bytes format_delimited_columns(const py::sequence& columns, const std::string& delimiter, unsigned threads) {
    const ColumnArrays table = column_arrays(columns);
    const char separator = one_character(delimiter, "delimiter");
    std::string out;
    {
        py::gil_scoped_release unlocked;
        io::append_delimited_columns_in_parts(out, table.data, table.rows, separator, threads);
    }
    return py::bytes(out);
}

py::array_t<double> round_to_significant(InputArray values, int digits) {
    values = aligned(std::move(values));
    digit_count(digits);
    // The output gets the input's shape and is a fresh C-contiguous array. Because the input is
    // C-contiguous too, flat index i refers to the same element in both.
    py::array_t<double> out(values.request().shape);
    const auto count = static_cast<std::size_t>(values.size());
    const double* in = values.data();
    double* target = out.mutable_data();
    {
        py::gil_scoped_release unlocked;
        // The rounding is elementwise over all `count` values, so an empty array returns an empty
        // result of the same shape.
        io::round_to_significant(in, target, count, digits);
    }
    return out;
}

}  // namespace

PYBIND11_MODULE(_table_text, m) {
    m.doc() = "Number conversion of well-log files (LAS data sections, CSV rows) in the C++ core.";
    m.def("read_blank_separated", &read_blank_separated, py::arg("data"), py::arg("columns"), py::arg("threads") = 0,
          "Rows of `columns` plain decimal numbers separated by blanks, one row per line (bytes, bytearray "
          "or a memoryview of them). Returns "
          "(values of shape (rows, columns), complete, stopped_line): the reader stops at the first line that is "
          "not such a row, keeping the rows before it. Large texts are read in `threads` parts at once (0: one per "
          "core).");
    m.def("read_delimited", &read_delimited, py::arg("data"), py::arg("delimiter"), py::arg("columns"), py::arg("threads") = 0,
          "Rows of `columns` fields separated by `delimiter` (bytes): plain decimal numbers, or empty or 'nan' for "
          "NaN. Returns (values, complete, stopped_line) as read_blank_separated.");
    m.def("format_las_rows", &format_las_rows, py::arg("values"), py::arg("digits"), py::arg("null_text"),
          py::arg("width"), py::arg("threads") = 0,
          "LAS data rows (bytes): each value '%.<digits>g', right-aligned in `width` characters after a blank; NaN "
          "as `null_text`.");
    m.def("format_delimited_rows", &format_delimited_rows, py::arg("values"), py::arg("delimiter"), py::arg("threads") = 0,
          "CSV rows (bytes): the shortest text that reads back to each value (as Python's repr), NaN as an empty "
          "field.");
    m.def("format_las_columns", &format_las_columns, py::arg("columns"), py::arg("digits"), py::arg("null_text"),
          py::arg("width"), py::arg("threads") = 0,
          "format_las_rows of a table given as a sequence of 1-D columns of one length, without gathering them.");
    m.def("format_delimited_columns", &format_delimited_columns, py::arg("columns"), py::arg("delimiter"),
          py::arg("threads") = 0,
          "format_delimited_rows of a table given as a sequence of 1-D columns of one length.");
    m.def("round_to_significant", &round_to_significant, py::arg("values"), py::arg("digits"),
          "The values that the '%.<digits>g' texts of `values` read back as (inf beyond the largest double).");
}

}  // namespace tmatrix::binding
