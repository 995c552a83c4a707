#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "io/number_text.hpp"

namespace io = tmatrix::io;

namespace {

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

enum class Read { plain, nan, plus_inf, minus_inf, stop };

struct Token {
    const char* text;
    Read read;  // what the fast reader makes of it (stop: it stops at the line, for the careful reader)
};

}  // namespace

// Plain decimal numbers read as strtod (correctly rounded) reads them; the
// spellings of NaN and infinity that C, Python and the Windows C runtime
// print read as what they are, in every column and with any line end; every
// other token stops the reader at its line, for the careful reader to explain.
TEST(NumberText, ReadsNumbersAndTheWordsForNanAndInfinityAndStopsAtAnythingElse) {
    const Token tokens[] = {
        {"0", Read::plain}, {"-0", Read::plain}, {"+1.5", Read::plain}, {"35.5", Read::plain}, {".5", Read::plain},
        {"5.", Read::plain}, {"-999.25", Read::plain}, {"1e5", Read::plain}, {"1E+05", Read::plain},
        {"2.5e-3", Read::plain}, {"0.1", Read::plain}, {"9007199254740993", Read::plain},
        {"123456789012345678901234567890", Read::plain}, {"0.30000000000000004", Read::plain},
        {"1.7976931348623157e308", Read::plain}, {"2.2250738585072014e-308", Read::plain}, {"1e23", Read::plain},
        {"4.35e-22", Read::plain},
        {"nan", Read::nan}, {"NaN", Read::nan}, {"-nan", Read::nan}, {"+NAN", Read::nan}, {"1.#QNAN", Read::nan},
        {"-1.#IND", Read::nan}, {"1.#IND", Read::nan}, {"1.#SNAN", Read::nan}, {"-1.#IND00", Read::nan},
        {"1.#qnan0", Read::nan}, {"-nan(ind)", Read::nan}, {"nan(snan)", Read::nan},
        {"inf", Read::plus_inf}, {"+Inf", Read::plus_inf}, {"Infinity", Read::plus_inf}, {"1.#INF", Read::plus_inf},
        {"1.#INF00", Read::plus_inf}, {"-inf", Read::minus_inf}, {"-Infinity", Read::minus_inf},
        {"-1.#INF", Read::minus_inf},
        {"1e400", Read::stop}, {"1e-400", Read::stop}, {"0x10", Read::stop}, {"1_000", Read::stop},
        {"1,5", Read::stop}, {"1.2.3", Read::stop}, {"1e", Read::stop}, {".", Read::stop}, {"+", Read::stop},
        {"+-1", Read::stop}, {"--1", Read::stop}, {"e5", Read::stop}, {"abc", Read::stop}, {"1.5x", Read::stop},
        {"\"1\"", Read::stop}, {"1.#J", Read::stop}, {"1.#IO", Read::stop}, {"2.#INF", Read::stop},
        {"1.#INF00e+000", Read::stop}, {"1.#", Read::stop}, {"#", Read::stop}, {"1#", Read::stop},
        {"+-inf", Read::stop}, {"infinit", Read::stop}, {"nan(x)", Read::stop}, {"nan()", Read::stop},
        {"1.#INFx", Read::stop}, {"-1.#", Read::stop}};
    const double inf = std::numeric_limits<double>::infinity();
    // The token in the first, an inner and the last column; LF and CRLF line ends, trailing blanks.
    const std::pair<const char*, std::size_t> layouts[] = {
        {"@ 7 8\n9 9 9\n", 0}, {"7 @ 8\r\n9 9 9\r\n", 1}, {"7 8 @\n9 9 9\n", 2}, {"7 8 @\r\n9 9 9\r\n", 2},
        {"7 8 @ \t\n9 9 9", 2}, {" 7\t@\t8  \r\n9 9 9\r\n", 1}};
    for (const Token& token : tokens) {
        for (const auto& [layout, position] : layouts) {
            std::string text = layout;
            text.replace(text.find('@'), 1, token.text);
            std::vector<double> values;
            const io::TableReading reading = io::read_blank_separated(text, 3, values);
            const std::string where = std::string(token.text) + " in " + text;
            if (token.read == Read::stop) {
                EXPECT_FALSE(reading.complete) << where;
                EXPECT_EQ(reading.stopped_line, 1u) << where;
                EXPECT_TRUE(values.empty()) << where;
                continue;
            }
            ASSERT_TRUE(reading.complete) << where;
            ASSERT_EQ(values.size(), 6u) << where;
            const double got = values[position];
            switch (token.read) {
                case Read::plain: EXPECT_TRUE(same_bits(got, std::strtod(token.text, nullptr))) << where; break;
                case Read::nan: EXPECT_TRUE(std::isnan(got)) << where; break;
                case Read::plus_inf: EXPECT_EQ(got, inf) << where; break;
                default: EXPECT_EQ(got, -inf) << where; break;
            }
            EXPECT_EQ(values[5], 9.0) << where;
        }
        // A CSV field reads the same (with blanks around it), and an empty field is NaN.
        std::vector<double> fields;
        const io::TableReading csv = io::read_delimited(std::string("7, ") + token.text + " ,\r\n", ',', 3, fields);
        EXPECT_EQ(csv.complete, token.read != Read::stop) << token.text;
        if (csv.complete) {
            EXPECT_TRUE(std::isnan(fields[2])) << token.text;
            EXPECT_EQ(std::isnan(fields[1]), token.read == Read::nan) << token.text;
            EXPECT_EQ(std::isinf(fields[1]), token.read == Read::plus_inf || token.read == Read::minus_inf)
                << token.text;
        }
    }
}

TEST(NumberText, RowsBlankLinesAndWhereTheReaderStops) {
    std::vector<double> values{-1.0};  // values already there are kept
    io::TableReading r = io::read_blank_separated("1 2\r\n\n \t\n3\t4\n5 6 7\n8 9\n", 2, values);
    EXPECT_FALSE(r.complete);
    EXPECT_EQ(r.rows, 2u);
    EXPECT_EQ(r.stopped_line, 5u);  // the row of three
    EXPECT_EQ(values, (std::vector<double>{-1.0, 1.0, 2.0, 3.0, 4.0}));

    values.clear();
    r = io::read_delimited(" 1 , ,NaN\n\n2;x,3,nan\n", ',', 3, values);
    EXPECT_FALSE(r.complete);
    EXPECT_EQ(r.stopped_line, 3u);
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[0], 1.0);
    EXPECT_TRUE(std::isnan(values[1]) && std::isnan(values[2]));

    values.clear();
    r = io::read_delimited("1\t\t2\n", '\t', 3, values);  // a tab delimiter is no blank
    EXPECT_TRUE(r.complete);
    EXPECT_TRUE(std::isnan(values[1]));
}

// Python's repr(): the shortest text that reads back, fixed notation for
// exponents -4 to 15.
TEST(NumberText, ShortestTextIsPythonsRepr) {
    const std::pair<double, const char*> cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {0.1, "0.1"},
        {1e-4, "0.0001"},
        {1e-5, "1e-05"},
        {123.0, "123.0"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {9999999999999998.0, "9999999999999998.0"},
        {1.5e300, "1.5e+300"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {0.30000000000000004, "0.30000000000000004"},
        {-2.5e-7, "-2.5e-07"},
        {123456.789, "123456.789"},
    };
    for (const auto& [value, expected] : cases) {
        std::string out;
        io::append_shortest(out, value);
        EXPECT_EQ(out, expected);
    }
}

// "%.{digits}g" gives printf's text for every precision; rounding to it reads
// back as printf's text does (inf beyond the largest double). The hard cases
// are decimals one digit longer than the precision, ending in 5 (halfway, or
// within an ulp of it), runs of nines that carry into a new digit, values at
// the switch to scientific notation, and subnormals.
TEST(NumberText, SignificantDigitsArePrintfs) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-320, 308);
    std::uniform_int_distribution<int> small_exponent(-8, 20);
    std::uniform_int_distribution<int> digit(0, 9);
    char expected[64], text[64];
    auto check = [&](double value, int digits) {
        std::string out;
        io::append_significant(out, value, digits);
        std::snprintf(expected, sizeof expected, "%.*g", digits, value);
        ASSERT_EQ(out, expected) << std::hexfloat << value << " to " << digits << " digits";
        double rounded = 0.0;
        io::round_to_significant(&value, &rounded, 1, digits);
        ASSERT_TRUE(same_bits(rounded, std::strtod(expected, nullptr))) << expected << " to " << digits;
    };
    for (int i = 0; i < 200000; ++i) {
        double value = unit(rng) * std::pow(10.0, exponent(rng));
        if (i == 0) value = 1.7976931348623157e308;
        if (i == 1) value = -999.25;
        check(value, 10);
        std::snprintf(expected, sizeof expected, "%.10g", value);
        double rounded = 0.0;
        io::round_to_significant(&value, &rounded, 1, 10);
        ASSERT_TRUE(same_bits(rounded, std::strtod(expected, nullptr))) << expected;
    }
    for (int digits = 1; digits <= 17; ++digits) {
        for (int i = 0; i < 20000; ++i) {
            // digits + 1 significant digits: a last 5 (halfway in decimal), nines, or any digits.
            std::string mantissa(1, static_cast<char>('1' + digit(rng) % 9));
            const int kind = i % 4;
            for (int k = 1; k <= digits; ++k)
                mantissa += kind == 1 ? '9' : static_cast<char>('0' + digit(rng));
            if (kind == 0) mantissa.back() = '5';
            std::snprintf(text, sizeof text, "%s%c.%se%d", i % 2 ? "-" : "", mantissa[0], mantissa.c_str() + 1,
                          small_exponent(rng));
            const double value = std::strtod(text, nullptr);
            check(value, digits);
            check(std::nextafter(value, 0.0), digits);
            check(std::nextafter(value, 2.0 * value), digits);
        }
        for (double value : {0.0, -0.0, 5e-324, -2.5e-320, 2.2250738585072009e-308, 2.2250738585072014e-308,
                             9.5, 9.95, 0.00099999999999999, 0.0001, 1e-5, 99999.5, 1e15, 1e16, 1e17, 1e22,
                             123456789012345678.0, 12345678905.0, 0.1, 1.0 / 3.0,
                             std::numeric_limits<double>::infinity()})
            check(value, digits);
    }
}

TEST(NumberText, LasRowsAreRightAlignedAsLasioWritesThem) {
    const double values[] = {2000.0, std::numeric_limits<double>::quiet_NaN(), 3.14159265358979, 1e300};
    std::string out;
    io::append_las_rows(out, values, 2, 2, 10, "-999.25", 12);
    EXPECT_EQ(out, "         2000      -999.25\n  3.141592654       1e+300\n");
    out.clear();
    io::append_delimited_rows(out, values, 2, 2, ';');
    EXPECT_EQ(out, "2000.0;\n3.14159265358979;1e+300\n");
}

// Several threads over parts of a large text read what one thread reads, and
// count the stopped line in the whole text; formatting in parts writes the
// same bytes.
TEST(NumberText, PartsGiveWhatOneThreadGives) {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> unit(0.0, 1000.0);
    const std::size_t rows = 150000, columns = 5;
    std::vector<double> table(rows * columns);
    for (double& v : table) v = unit(rng);
    table[7] = std::numeric_limits<double>::quiet_NaN();
    std::string las, csv;
    io::append_las_rows(las, table.data(), rows, columns, 10, "-999.25", 12);
    io::append_delimited_rows(csv, table.data(), rows, columns, ',');
    for (unsigned threads : {2u, 3u, 0u}) {
        std::string las_parts, csv_parts;
        io::append_las_rows_in_parts(las_parts, table.data(), rows, columns, 10, "-999.25", 12, threads);
        io::append_delimited_rows_in_parts(csv_parts, table.data(), rows, columns, ',', threads);
        EXPECT_EQ(las_parts, las);
        EXPECT_EQ(csv_parts, csv);

        std::vector<double> one, parts;
        io::TableReading a = io::read_delimited(csv, ',', columns, one);
        io::TableReading b = io::read_delimited_in_parts(csv, ',', columns, parts, threads);
        EXPECT_TRUE(a.complete && b.complete);
        EXPECT_EQ(b.rows, rows);
        ASSERT_EQ(parts.size(), one.size());
        EXPECT_EQ(std::memcmp(parts.data(), one.data(), one.size() * sizeof(double)), 0);

        std::string broken = las;
        broken.replace(broken.size() - 20, 1, "x");  // a word in the last row
        one.clear();
        parts.clear();
        a = io::read_blank_separated(broken, columns, one);
        b = io::read_blank_separated_in_parts(broken, columns, parts, threads);
        EXPECT_FALSE(b.complete);
        EXPECT_EQ(b.rows, rows - 1);
        EXPECT_EQ(b.stopped_line, a.stopped_line);
        EXPECT_EQ(b.stopped_line, rows);
        EXPECT_EQ(parts.size(), one.size());
    }
}
