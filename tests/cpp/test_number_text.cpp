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

struct Token {
    const char* text;
    bool plain;  // read by the fast reader (else it stops at the line)
};

}  // namespace

// Plain decimal numbers read as strtod (correctly rounded) reads them; every
// other token stops the reader at its line, for the careful reader to explain.
TEST(NumberText, ReadsPlainNumbersAsStrtodAndStopsAtAnythingElse) {
    const Token tokens[] = {
        {"0", true}, {"-0", true}, {"+1.5", true}, {"35.5", true}, {".5", true}, {"5.", true}, {"-999.25", true},
        {"1e5", true}, {"1E+05", true}, {"2.5e-3", true}, {"0.1", true}, {"9007199254740993", true},
        {"123456789012345678901234567890", true}, {"0.30000000000000004", true}, {"1.7976931348623157e308", true},
        {"2.2250738585072014e-308", true}, {"1e23", true}, {"4.35e-22", true},
        {"nan", false}, {"inf", false}, {"-Infinity", false}, {"1e400", false}, {"1e-400", false}, {"0x10", false},
        {"1_000", false}, {"1,5", false}, {"1.2.3", false}, {"1e", false}, {".", false}, {"+", false}, {"+-1", false},
        {"--1", false}, {"e5", false}, {"abc", false}, {"1.5x", false}, {"\"1\"", false}};
    for (const Token& token : tokens) {
        const std::string text = std::string("7 ") + token.text + "\n8 9\n";
        std::vector<double> values;
        const io::TableReading reading = io::read_blank_separated(text, 2, values);
        if (token.plain) {
            ASSERT_TRUE(reading.complete) << token.text;
            ASSERT_EQ(reading.rows, 2u) << token.text;
            EXPECT_TRUE(same_bits(values[1], std::strtod(token.text, nullptr))) << token.text;
        } else {
            EXPECT_FALSE(reading.complete) << token.text;
            EXPECT_EQ(reading.stopped_line, 1u) << token.text;
            EXPECT_TRUE(values.empty()) << token.text;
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

// "%.10g" through std::to_chars gives printf's text; rounding to it reads
// back as printf's text does (inf beyond the largest double).
TEST(NumberText, SignificantDigitsArePrintfs) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-320, 308);
    char expected[64];
    for (int i = 0; i < 200000; ++i) {
        double value = unit(rng) * std::pow(10.0, exponent(rng));
        if (i == 0) value = 1.7976931348623157e308;
        if (i == 1) value = -999.25;
        std::string out;
        io::append_significant(out, value, 10);
        std::snprintf(expected, sizeof expected, "%.10g", value);
        ASSERT_EQ(out, expected);
        double rounded = 0.0;
        io::round_to_significant(&value, &rounded, 1, 10);
        ASSERT_TRUE(same_bits(rounded, std::strtod(expected, nullptr))) << expected;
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
