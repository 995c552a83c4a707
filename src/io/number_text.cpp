#include "io/number_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <system_error>
#include <thread>

namespace tmatrix::io {

namespace {

// The powers of ten that are exact doubles.
constexpr double powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// A carriage return counts as a blank, so that CRLF line ends read as line ends.
bool is_blank(char c, char delimiter = '\0') { return (c == ' ' || c == '\t' || c == '\r') && c != delimiter; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The words that stand for NaN and infinity in the logs that programs write:
// C's and Python's "nan", "inf", "infinity" (any case, with a sign), the
// Windows C runtime's "1.#QNAN", "1.#SNAN", "1.#IND" (NaN) and "1.#INF"
// (printf of a NaN or an infinity, followed by the zeros of a precision:
// "1.#INF00") and the newer runtime's "nan(ind)" and "nan(snan)". The token
// ends at `last`. Returns false for anything else, e.g. "1.#J", which is
// "1.#INF" rounded by "%.1f" and says nothing reliable.
bool read_special(const char* first, const char* last, double& value) {
    auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); };
    auto is = [&](const char* p, std::string_view word) {
        if (static_cast<std::size_t>(last - p) != word.size()) return false;
        for (std::size_t i = 0; i < word.size(); ++i)
            if (lower(p[i]) != word[i]) return false;
        return true;
    };
    const bool negative = first != last && *first == '-';
    if (first != last && (*first == '-' || *first == '+')) ++first;
    const double inf = std::numeric_limits<double>::infinity();
    if (is(first, "inf") || is(first, "infinity")) {
        value = negative ? -inf : inf;
        return true;
    }
    if (is(first, "nan") || is(first, "nan(ind)") || is(first, "nan(snan)")) {
        value = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    if (last - first < 4 || first[0] != '1' || first[1] != '.' || first[2] != '#') return false;
    const char* word = first + 3;
    const char* zeros = last;
    while (zeros > word && zeros[-1] == '0') --zeros;
    const std::string_view words[] = {"inf", "ind", "qnan", "snan"};
    for (const std::string_view w : words) {
        if (static_cast<std::size_t>(zeros - word) != w.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < w.size(); ++i) same = same && lower(word[i]) == w[i];
        if (!same) continue;
        value = w == "inf" ? (negative ? -inf : inf) : std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    return false;
}

// A decimal number starting at `first` and ending at `last` or at the first
// blank before it: an optional sign, digits with an optional point (".5" and
// "5." included), an optional exponent; or one of the words of read_special.
// Returns the end of the number, or nullptr for anything else: other words,
// hexadecimal, and values beyond the range of a double (which float() would
// read as inf or round to zero) are left to the careful reader.
//
// Most log values have few digits: those are m * 10^e with an integer m below
// 2^53 and |e| <= 22, both exact doubles, so one multiplication or division
// rounds correctly (Clinger's fast path). The others go to std::from_chars.
const char* read_number(const char* first, const char* last, double& value) {
    const char* const token = first;
    if (first != last && *first == '+') {
        ++first;
        if (first == last || *first == '-') return nullptr;
    }
    const bool negative = first != last && *first == '-';
    const char* p = negative ? first + 1 : first;

    // The digits as one integer (wrapping past 19 digits, which then go to std::from_chars) and the power of ten
    // of its last digit.
    std::uint64_t mantissa = 0;
    const char* const integer = p;
    for (; p < last && is_digit(*p); ++p) mantissa = mantissa * 10 + static_cast<std::uint64_t>(*p - '0');
    std::ptrdiff_t count = p - integer;
    int exponent = 0;
    if (p < last && *p == '.') {
        const char* const fraction = ++p;
        for (; p < last && is_digit(*p); ++p) mantissa = mantissa * 10 + static_cast<std::uint64_t>(*p - '0');
        count += p - fraction;
        exponent = -static_cast<int>(std::min<std::ptrdiff_t>(p - fraction, 100000));
    }
    const bool any_digit = count > 0, exact = count <= 19;
    if (p < last && !is_digit(*p) && *p != 'e' && *p != 'E' && !is_blank(*p)) {
        // A word, or a number run into letters: the whole token is one of the words or nothing.
        const char* end = p;
        while (end < last && !is_blank(*end)) ++end;
        return read_special(token, end, value) ? end : nullptr;
    }
    if (!any_digit) return nullptr;
    if (p < last && (*p == 'e' || *p == 'E')) {
        ++p;
        const bool down = p < last && *p == '-';
        if (p < last && (*p == '-' || *p == '+')) ++p;
        if (p == last || !is_digit(*p)) return nullptr;
        int power = 0;
        for (; p < last && is_digit(*p); ++p) power = power < 100000 ? power * 10 + (*p - '0') : power;
        exponent += down ? -power : power;
    }
    if (p != last && !is_blank(*p)) return nullptr;
    if (exact && mantissa <= (std::uint64_t{1} << 53) && exponent >= -22 && exponent <= 22) {
        double v = static_cast<double>(mantissa);
        v = exponent < 0 ? v / powers_of_ten[-exponent] : v * powers_of_ten[exponent];
        value = negative ? -v : v;
        return p;
    }
    const auto result = std::from_chars(first, p, value, std::chars_format::general);
    return result.ec == std::errc() && result.ptr == p && std::isfinite(value) ? p : nullptr;
}

bool read_plain_number(const char* first, const char* last, double& value) {
    return read_number(first, last, value) == last;
}

const char* end_of_line(const char* p, const char* end) {
    const void* found = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    return found != nullptr ? static_cast<const char*>(found) : end;
}

TableReading stop(TableReading reading, std::size_t line, std::size_t columns, std::vector<double>& values,
                  std::size_t kept_before) {
    values.resize(kept_before + reading.rows * columns);
    reading.complete = false;
    reading.stopped_line = line;
    return reading;
}

// Below this much text or this many rows, one thread does the whole job.
constexpr std::size_t min_bytes_per_part = std::size_t{1} << 20;
constexpr std::size_t min_rows_per_part = 2000;

std::size_t part_count(unsigned threads, std::size_t work, std::size_t min_work) {
    const unsigned cores = threads != 0 ? threads : std::max(1u, std::thread::hardware_concurrency());
    return std::max<std::size_t>(1, std::min<std::size_t>(cores, work / min_work));
}

// Runs job(i) for i in [0, parts), parts - 1 of them on new threads; rethrows the first exception. Parts whose
// thread cannot be started (a process at its limit of threads or address space) run on this one.
template <class Job>
void run_parts(std::size_t parts, Job job) {
    std::vector<std::exception_ptr> errors(parts);
    std::vector<std::thread> workers;
    workers.reserve(parts - 1);
    auto guarded = [&](std::size_t i) {
        try {
            job(i);
        } catch (...) {
            errors[i] = std::current_exception();
        }
    };
    std::size_t started = 1;
    try {
        for (; started < parts; ++started) workers.emplace_back(guarded, started);
    } catch (const std::system_error&) {
    }
    guarded(0);
    for (std::size_t i = started; i < parts; ++i) guarded(i);
    for (auto& worker : workers) worker.join();
    for (const auto& error : errors)
        if (error) std::rethrow_exception(error);
}

template <class Read>
TableReading read_in_parts(std::string_view text, std::size_t columns, std::vector<double>& values, unsigned threads,
                           Read read) {
    // At most one row per line: room for them all at once, rather than growing the vector step by step.
    // The first line that holds something gives the number of lines, near enough; a value takes at least two
    // characters (a digit and a separator), which bounds the guess whatever the first line is.
    auto room = [columns](std::string_view piece) {
        const std::size_t first = std::min(piece.size(), piece.find_first_not_of(" \t\r\n"));
        const std::size_t end = std::min(piece.size(), piece.find('\n', first));
        const std::size_t line = end - first + 1;
        return std::min((piece.size() / line + 16) * columns * 9 / 8, piece.size() / 2 + columns);
    };
    const std::size_t parts = part_count(threads, text.size(), min_bytes_per_part);
    if (parts == 1) {
        values.reserve(values.size() + room(text));
        return read(text, values);
    }
    // Pieces end just after a line end, so that every piece holds whole lines.
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t i = 1; i <= parts && start < text.size(); ++i) {
        std::size_t end = i == parts ? text.size() : text.size() / parts * i;
        if (end < start) end = start;
        const std::size_t line_end = text.find('\n', end);
        end = i == parts || line_end == std::string_view::npos ? text.size() : line_end + 1;
        pieces.push_back(text.substr(start, end - start));
        start = end;
    }
    std::vector<std::vector<double>> found(pieces.size());
    std::vector<TableReading> readings(pieces.size());
    run_parts(pieces.size(), [&](std::size_t i) {
        found[i].reserve(room(pieces[i]));
        readings[i] = read(pieces[i], found[i]);
    });
    std::size_t size = values.size();
    for (const auto& part : found) size += part.size();
    values.reserve(size);
    TableReading total;
    std::size_t lines_before = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        values.insert(values.end(), found[i].begin(), found[i].end());
        total.rows += readings[i].rows;
        if (!readings[i].complete) {
            total.stopped_line = lines_before + readings[i].stopped_line;
            return total;
        }
        lines_before += static_cast<std::size_t>(std::count(pieces[i].begin(), pieces[i].end(), '\n'));
    }
    total.complete = true;
    return total;
}

// Formats blocks of rows at the same time; format(out, first_row, row_count) appends one block.
template <class Format>
void format_in_parts(std::string& out, std::size_t rows, unsigned threads, Format format) {
    const std::size_t parts = part_count(threads, rows, min_rows_per_part);
    if (parts == 1) {
        format(out, 0, rows);
        return;
    }
    std::vector<std::string> texts(parts);
    const std::size_t per_part = (rows + parts - 1) / parts;
    run_parts(parts, [&](std::size_t i) {
        const std::size_t first = std::min(rows, i * per_part);
        format(texts[i], first, std::min(rows, first + per_part) - first);
    });
    std::size_t size = out.size();
    for (const auto& text : texts) size += text.size();
    out.reserve(size);
    for (const auto& text : texts) out += text;
}

// The longest text of a double written here: "-1.2345678901234567e-308" and a little room.
constexpr std::size_t max_number_text = 32;

// The shortest decimal digits that read back to a finite, nonzero value: value = d.ddd x 10^exponent, from
// std::to_chars's shortest scientific form (Ryu's, correctly rounded).
struct Digits {
    char digits[max_number_text];
    int count = 0;
    int exponent = 0;
    bool negative = false;
};

Digits shortest_digits(double value) {
    char text[max_number_text];
    const char* const end = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific).ptr;
    Digits d;
    const char* p = text;
    d.negative = *p == '-';
    if (d.negative) ++p;
    d.digits[d.count++] = *p++;
    if (*p == '.')
        for (++p; *p != 'e'; ++p) d.digits[d.count++] = *p;
    ++p;  // 'e'
    const bool down = *p == '-';
    int magnitude = 0;
    for (++p; p < end; ++p) magnitude = magnitude * 10 + (*p - '0');
    d.exponent = down ? -magnitude : magnitude;
    return d;
}

// The `precision` (<= 15) significant digits of a normal value's exact binary value, rounded to nearest, from
// one product: value x 10^k (k = precision - 1 - decimal exponent) with 10^k an exact double, so the computed
// product is within one ulp of the exact one (2^-52 relative, below 2.3 units of 10^-6 for 10 digits). Its nearest
// integer is the rounded mantissa unless the product lies that close to halfway between two integers; then, and
// where 10^k is not exact (|k| > 22), returns false for the exact conversion. Leaves trailing zeros out.
bool scaled_digits(double value, int precision, Digits& d) {
    const double* const powers = powers_of_ten;
    const double a = std::fabs(value);
    std::uint64_t bits = 0;
    std::memcpy(&bits, &a, sizeof a);
    // a lies in [2^(binary - 1), 2^binary); floor(log10(a)) is floor((binary - 1) log10(2)) or one more, and
    // 78913 / 2^18 is log10(2) closely enough for every exponent of a double.
    const int binary = static_cast<int>(bits >> 52) - 1022;
    int exponent = ((binary - 1) * 78913) >> 18;
    double scaled = 0.0;
    const double top = powers[precision];
    for (int attempt = 0;; ++attempt) {
        const int k = precision - 1 - exponent;
        if (k > 22 || k < -22) return false;
        scaled = k >= 0 ? a * powers[k] : a / powers[-k];
        if (scaled < top || attempt == 1) break;
        ++exponent;
    }
    if (scaled >= top || scaled < powers[precision - 1]) return false;
    auto mantissa = static_cast<std::uint64_t>(scaled);  // below 10^15: exact, and so is the fraction
    const double fraction = scaled - static_cast<double>(mantissa);
    if (std::fabs(fraction - 0.5) <= scaled * 0x1p-52) return false;
    if (fraction > 0.5) ++mantissa;
    if (mantissa == static_cast<std::uint64_t>(top)) {  // 9.99...95 rounds up to a new digit
        mantissa /= 10;
        ++exponent;
    }
    d.negative = value < 0.0;
    d.exponent = exponent;
    static constexpr char pairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839404142434445464748495051525354"
        "555657585960616263646566676869707172737475767778798081828384858687888990919293949596979899";
    int i = precision;
    for (; i >= 2; i -= 2) {
        const auto pair = static_cast<std::size_t>(mantissa % 100) * 2;
        mantissa /= 100;
        d.digits[i - 2] = pairs[pair];
        d.digits[i - 1] = pairs[pair + 1];
    }
    if (i == 1) d.digits[0] = static_cast<char>('0' + mantissa);
    d.count = precision;
    while (d.count > 1 && d.digits[d.count - 1] == '0') --d.count;
    return true;
}

char* write_exponent(char* out, int exponent) {
    *out++ = 'e';
    *out++ = exponent < 0 ? '-' : '+';
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude >= 100) *out++ = static_cast<char>('0' + magnitude / 100);
    *out++ = static_cast<char>('0' + magnitude / 10 % 10);
    *out++ = static_cast<char>('0' + magnitude % 10);
    return out;
}

// Short copies (a number's few digits) as plain loops: a call of memcpy would cost more than the copy.
char* write_digits(char* out, const char* digits, int count) {
    for (int i = 0; i < count; ++i) *out++ = digits[i];
    return out;
}

char* write_zeros(char* out, int count) {
    for (int i = 0; i < count; ++i) *out++ = '0';
    return out;
}

// The text of a finite, nonzero value's digits `d` (no trailing zeros) as printf's %g and Python's repr() lay
// them out: scientific for a decimal exponent below -4 or from `scientific_from` on (the precision for %g, 16
// for repr), positional otherwise; a whole number written positionally ends in ".0" when `whole_point_zero`
// (repr's "100.0", %g's "100").
char* write_decimal(char* out, const Digits& d, int scientific_from, bool whole_point_zero) {
    if (d.negative) *out++ = '-';
    const int x = d.exponent;
    if (x < -4 || x >= scientific_from) {
        *out++ = d.digits[0];
        if (d.count > 1) {
            *out++ = '.';
            out = write_digits(out, d.digits + 1, d.count - 1);
        }
        return write_exponent(out, x);
    }
    if (x < 0) {
        *out++ = '0';
        *out++ = '.';
        out = write_zeros(out, -x - 1);
        return write_digits(out, d.digits, d.count);
    }
    if (d.count <= x + 1) {
        out = write_zeros(write_digits(out, d.digits, d.count), x + 1 - d.count);
        if (whole_point_zero) {
            *out++ = '.';
            *out++ = '0';
        }
        return out;
    }
    out = write_digits(out, d.digits, x + 1);
    *out++ = '.';
    return write_digits(out, d.digits + x + 1, d.count - x - 1);
}

// printf's "%.{digits}g" (1 <= digits <= 17) of a value at `out` (max_number_text chars); returns the end.
//
// The text is the value's exact binary value rounded to `digits` significant digits: scaled_digits where it can
// decide them, else the following. For a normal double and
// digits <= 15 those follow from the shortest digits S, which lie within half an ulp (at most 1.2e-16 relative)
// of the exact value: if S has at most `digits` digits, it is the nearest such decimal, since those are at
// least 1e-15 relative apart. If it has more, S and the exact value round alike unless S is exactly halfway
// (its digit after the last kept is a final 5): a decimal of `digits` digits, or a halfway point of `digits` + 1
// digits, between them would lie in the value's rounding interval with fewer digits than S (or nearer to the
// value with as many), and S would not be the shortest. That one case, subnormals, and digits above 15 take
// std::to_chars's exact conversion.
char* write_significant(char* out, double value, int digits) {
    auto exact = [&] { return std::to_chars(out, out + max_number_text, value, std::chars_format::general, digits).ptr; };
    if (!std::isfinite(value) || std::fabs(value) < std::numeric_limits<double>::min() || digits > 15) return exact();
    Digits d;
    if (!scaled_digits(value, digits, d)) d = shortest_digits(value);
    if (d.count > digits) {
        const char next = d.digits[digits];
        if (next == '5' && d.count == digits + 1) return exact();
        d.count = digits;
        if (next >= '5') {
            int i = digits - 1;
            while (i >= 0 && d.digits[i] == '9') --i;
            if (i < 0) {
                d.digits[0] = '1';
                d.count = 1;
                ++d.exponent;
            } else {
                ++d.digits[i];
                d.count = i + 1;
            }
        }
        while (d.count > 1 && d.digits[d.count - 1] == '0') --d.count;
    }
    return write_decimal(out, d, digits, false);
}

// Python's repr() of a double at `out` (max_number_text chars); returns the end.
char* write_shortest(char* out, double value) {
    if (std::isnan(value)) return write_digits(out, "nan", 3);
    if (std::isinf(value)) return value < 0.0 ? write_digits(out, "-inf", 4) : write_digits(out, "inf", 3);
    if (value == 0.0) return std::signbit(value) ? write_digits(out, "-0.0", 4) : write_digits(out, "0.0", 3);
    return write_decimal(out, shortest_digits(value), 16, true);
}

// Where the formatters find value (r, c): a row-major array, or one pointer per column.
struct RowMajor {
    const double* values;
    std::size_t columns;
    double operator()(std::size_t r, std::size_t c) const { return values[r * columns + c]; }
};
struct Columns {
    const double* const* columns;
    double operator()(std::size_t r, std::size_t c) const { return columns[c][r]; }
};

// Appends rows [first, first + count) of a table as LAS data rows: every value after a blank, right-aligned in
// `width` characters; NaN as `null_text`. Each row is written in place in room made for its longest text.
template <class Table>
void las_rows(std::string& out, Table at, std::size_t first, std::size_t count, std::size_t columns, int digits,
              std::string_view null_text, std::size_t width) {
    const std::size_t field = 1 + std::max({width, null_text.size(), max_number_text});
    const std::size_t row_room = columns * field + 1;
    // Room for the rows of typical width at once; a row of longer texts makes more.
    std::size_t used = out.size();
    out.resize(used + count * (columns * (width + 1) + 1) + row_room);
    char number[max_number_text];
    for (std::size_t r = first; r < first + count; ++r) {
        if (out.size() - used < row_room) out.resize(std::max(2 * out.size(), used + row_room));
        char* p = out.data() + used;
        for (std::size_t c = 0; c < columns; ++c) {
            const double value = at(r, c);
            const char* text = null_text.data();
            std::size_t size = null_text.size();
            if (!std::isnan(value)) {
                text = number;
                size = static_cast<std::size_t>(write_significant(number, value, digits) - number);
            }
            *p++ = ' ';
            for (std::size_t pad = size; pad < width; ++pad) *p++ = ' ';
            for (std::size_t i = 0; i < size; ++i) *p++ = text[i];
        }
        *p++ = '\n';
        used = static_cast<std::size_t>(p - out.data());
    }
    out.resize(used);
}

// Appends rows [first, first + count) as CSV rows: the shortest text of every value, NaN as an empty field.
template <class Table>
void delimited_rows(std::string& out, Table at, std::size_t first, std::size_t count, std::size_t columns,
                    char delimiter) {
    const std::size_t row_room = columns * (max_number_text + 1) + 1;
    std::size_t used = out.size();
    out.resize(used + count * (columns * 12 + 1) + row_room);
    for (std::size_t r = first; r < first + count; ++r) {
        if (out.size() - used < row_room) out.resize(std::max(2 * out.size(), used + row_room));
        char* p = out.data() + used;
        for (std::size_t c = 0; c < columns; ++c) {
            if (c != 0) *p++ = delimiter;
            const double value = at(r, c);
            if (!std::isnan(value)) p = write_shortest(p, value);
        }
        *p++ = '\n';
        used = static_cast<std::size_t>(p - out.data());
    }
    out.resize(used);
}

}  // namespace

TableReading read_blank_separated_in_parts(std::string_view text, std::size_t columns, std::vector<double>& values,
                                           unsigned threads) {
    return read_in_parts(text, columns, values, threads, [columns](std::string_view piece, std::vector<double>& out) {
        return read_blank_separated(piece, columns, out);
    });
}

TableReading read_delimited_in_parts(std::string_view text, char delimiter, std::size_t columns,
                                     std::vector<double>& values, unsigned threads) {
    return read_in_parts(text, columns, values, threads,
                         [delimiter, columns](std::string_view piece, std::vector<double>& out) {
                             return read_delimited(piece, delimiter, columns, out);
                         });
}

void append_las_rows_in_parts(std::string& out, const double* values, std::size_t rows, std::size_t columns,
                              int digits, std::string_view null_text, std::size_t width, unsigned threads) {
    format_in_parts(out, rows, threads, [&](std::string& text, std::size_t first, std::size_t count) {
        las_rows(text, RowMajor{values, columns}, first, count, columns, digits, null_text, width);
    });
}

void append_delimited_rows_in_parts(std::string& out, const double* values, std::size_t rows, std::size_t columns,
                                    char delimiter, unsigned threads) {
    format_in_parts(out, rows, threads, [&](std::string& text, std::size_t first, std::size_t count) {
        delimited_rows(text, RowMajor{values, columns}, first, count, columns, delimiter);
    });
}

void append_las_columns_in_parts(std::string& out, const std::vector<const double*>& columns, std::size_t rows,
                                 int digits, std::string_view null_text, std::size_t width, unsigned threads) {
    format_in_parts(out, rows, threads, [&](std::string& text, std::size_t first, std::size_t count) {
        las_rows(text, Columns{columns.data()}, first, count, columns.size(), digits, null_text, width);
    });
}

void append_delimited_columns_in_parts(std::string& out, const std::vector<const double*>& columns,
                                       std::size_t rows, char delimiter, unsigned threads) {
    format_in_parts(out, rows, threads, [&](std::string& text, std::size_t first, std::size_t count) {
        delimited_rows(text, Columns{columns.data()}, first, count, columns.size(), delimiter);
    });
}

TableReading read_blank_separated(std::string_view text, std::size_t columns, std::vector<double>& values) {
    TableReading reading;
    const std::size_t kept = values.size();
    if (columns == 0) return stop(reading, 1, columns, values, kept);
    const char* p = text.data();
    const char* const end = p + text.size();
    std::size_t line = 1;
    for (; p < end; ++line) {
        const char* const eol = end_of_line(p, end);
        std::size_t count = 0;
        for (const char* q = p;;) {
            while (q < eol && is_blank(*q)) {
                // A carriage return is a blank only as part of a CRLF line end: alone, it is a line end of its
                // own to other readers.
                if (*q == '\r' && q + 1 != eol) return stop(reading, line, columns, values, kept);
                ++q;
            }
            if (q == eol) break;
            double value = 0.0;
            q = count == columns ? nullptr : read_number(q, eol, value);
            if (q == nullptr) return stop(reading, line, columns, values, kept);
            values.push_back(value);
            ++count;
        }
        if (count == columns) {
            ++reading.rows;
        } else if (count != 0) {
            return stop(reading, line, columns, values, kept);
        }
        p = eol + 1;
    }
    reading.complete = true;
    return reading;
}

TableReading read_delimited(std::string_view text, char delimiter, std::size_t columns, std::vector<double>& values) {
    TableReading reading;
    const std::size_t kept = values.size();
    if (columns == 0) return stop(reading, 1, columns, values, kept);
    const char* p = text.data();
    const char* const end = p + text.size();
    std::size_t line = 1;
    for (; p < end; ++line) {
        const char* const eol = end_of_line(p, end);
        const char* q = p;
        while (q < eol && is_blank(*q, delimiter)) ++q;
        if (q == eol) {  // a line of blanks only
            p = eol + 1;
            continue;
        }
        std::size_t count = 0;
        for (const char* field = p;; ++count) {
            const char* stop_at = field;
            while (stop_at < eol && *stop_at != delimiter) ++stop_at;
            const char* first = field;
            const char* last = stop_at;
            while (first < last && is_blank(*first, delimiter)) ++first;
            while (last > first && is_blank(last[-1], delimiter)) --last;
            double value = std::numeric_limits<double>::quiet_NaN();
            const bool missing = first == last;
            if (count == columns || (!missing && !read_plain_number(first, last, value))) {
                return stop(reading, line, columns, values, kept);
            }
            values.push_back(value);
            if (stop_at == eol) break;
            field = stop_at + 1;
        }
        if (count + 1 != columns) return stop(reading, line, columns, values, kept);
        ++reading.rows;
        p = eol + 1;
    }
    reading.complete = true;
    return reading;
}

void append_significant(std::string& out, double value, int digits) {
    char buffer[max_number_text];
    out.append(buffer, write_significant(buffer, value, digits));
}

void append_shortest(std::string& out, double value) {
    char buffer[max_number_text];
    out.append(buffer, write_shortest(buffer, value));
}

void append_las_rows(std::string& out, const double* values, std::size_t rows, std::size_t columns, int digits,
                     std::string_view null_text, std::size_t width) {
    las_rows(out, RowMajor{values, columns}, 0, rows, columns, digits, null_text, width);
}

void append_delimited_rows(std::string& out, const double* values, std::size_t rows, std::size_t columns,
                           char delimiter) {
    delimited_rows(out, RowMajor{values, columns}, 0, rows, columns, delimiter);
}

void round_to_significant(const double* values, double* out, std::size_t count, int digits) {
    char buffer[64];
    for (std::size_t i = 0; i < count; ++i) {
        const double value = values[i];
        if (!std::isfinite(value)) {
            out[i] = value;
            continue;
        }
        // The rounded decimal m x 10^e read back with one correctly rounded operation (m and 10^e exact
        // doubles), as the reader's fast path does; where the digits need the exact conversion, so does this.
        Digits d;
        if (digits <= 15 && std::fabs(value) >= std::numeric_limits<double>::min() && scaled_digits(value, digits, d)) {
            const int e = d.exponent - (d.count - 1);
            if (e >= -22 && e <= 22) {
                double m = 0.0;
                for (int k = 0; k < d.count; ++k) m = m * 10.0 + (d.digits[k] - '0');
                const double back = e < 0 ? m / powers_of_ten[-e] : m * powers_of_ten[e];
                out[i] = d.negative ? -back : back;
                continue;
            }
        }
        const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, digits);
        double back = 0.0;
        const auto read = std::from_chars(buffer, written.ptr, back, std::chars_format::general);
        if (read.ec == std::errc::result_out_of_range) {
            // Beyond the largest double the text reads back as inf (below the smallest, as zero).
            back = std::copysign(std::fabs(value) > 1.0 ? std::numeric_limits<double>::infinity() : 0.0, value);
        }
        out[i] = back;
    }
}

}  // namespace tmatrix::io
