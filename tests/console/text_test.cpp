// UTF-8 decoding, the ANSI code page (Windows-1252) and the case and class tables.
#include "console/tables.h"

#include <gtest/gtest.h>

#include <ctype.h>
#include <iconv.h>
#include <locale.h>

namespace {

struct Utf8Case {
    const char* what;
    // The longest case fills five bytes, so the rest is zero and every sequence is followed by at
    // least one NUL.
    u8 bytes[6];
    s32 length; // bytes consumed, or -1 when the sequence is refused
    // Not looked at when length is -1.
    u32 code;
};

TEST(Utf8, DecodesOneCharacterPerCall) {
    // The accepted cases sit on both sides of each change in length: 0x7F and 0x80, 0x7FF and
    // 0x800, 0xFFFF and 0x10000. For example C3 A9 gives 3 << 6 | 0x29 = 0xE9. The overlong cases
    // would decode to values that fit a shorter form, such as E0 9F BF to 0x7FF.
    const Utf8Case cases[] = {
        {"ASCII", {'A'}, 1, 0x41},
        {"NUL", {0x00, 'x'}, 1, 0},
        {"DEL", {0x7F}, 1, 0x7F},
        {"two bytes, lowest", {0xC2, 0x80}, 2, 0x80},
        {"two bytes, e acute", {0xC3, 0xA9}, 2, 0xE9},
        {"two bytes, highest", {0xDF, 0xBF}, 2, 0x7FF},
        {"three bytes, lowest", {0xE0, 0xA0, 0x80}, 3, 0x800},
        {"three bytes, euro", {0xE2, 0x82, 0xAC}, 3, 0x20AC},
        {"three bytes, CJK", {0xE4, 0xB8, 0x80}, 3, 0x4E00},
        {"three bytes, after the surrogates", {0xEE, 0x80, 0x80}, 3, 0xE000},
        {"three bytes, highest", {0xEF, 0xBF, 0xBF}, 3, 0xFFFF},
        {"four bytes, lowest", {0xF0, 0x90, 0x80, 0x80}, 4, 0x10000},
        {"four bytes, guitar", {0xF0, 0x9F, 0x8E, 0xB8}, 4, 0x1F3B8},
        {"four bytes, highest", {0xF4, 0x8F, 0xBF, 0xBF}, 4, 0x10FFFF},
        {"lone continuation", {0x80}, -1, 0},
        {"lone continuation BF", {0xBF, 'a'}, -1, 0},
        {"five-byte lead", {0xF8, 0x88, 0x80, 0x80, 0x80}, -1, 0},
        {"FE", {0xFE}, -1, 0},
        {"FF", {0xFF}, -1, 0},
        {"overlong NUL", {0xC0, 0x80}, -1, 0},
        {"overlong 7F", {0xC1, 0xBF}, -1, 0},
        {"overlong three bytes", {0xE0, 0x9F, 0xBF}, -1, 0},
        {"overlong four bytes", {0xF0, 0x8F, 0xBF, 0xBF}, -1, 0},
        {"first surrogate", {0xED, 0xA0, 0x80}, -1, 0},
        {"last surrogate", {0xED, 0xBF, 0xBF}, -1, 0},
        {"above 10FFFF", {0xF4, 0x90, 0x80, 0x80}, -1, 0},
        {"F5 lead", {0xF5, 0x80, 0x80, 0x80}, -1, 0},
        {"cut by NUL", {0xC3, 0x00}, -1, 0},
        {"cut by NUL after two", {0xE2, 0x82, 0x00}, -1, 0},
        {"cut by ASCII", {0xF0, 0x9F, 0x8E, 'A'}, -1, 0},
    };
    for (const Utf8Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A value outside the Unicode range, so a decoder that returned a good pointer but stored
        // nothing would fail the comparison. What a refused sequence leaves here is not checked.
        u32 code = 0xDEADBEEF;
        const u8* next = OSUTF8to32(c.bytes, &code);
        if (c.length < 0) {
            EXPECT_EQ(next, nullptr);
        } else {
            EXPECT_EQ(next, c.bytes + c.length);
            EXPECT_EQ(code, c.code);
        }
    }
}

TEST(Utf8, WalksAText) {
    const u8 text[] = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB8";
    // The closing 0 is the text's NUL, which decodes as a character of one byte like any other.
    const u32 expected[] = {0x41, 0xE9, 0x20AC, 0x1F3B8, 0};
    const u8* at = text;
    for (u32 code_expected : expected) {
        u32 code;
        at = OSUTF8to32(at, &code);
        // Has to stop the test: at is the input of the next call, and a null would be passed
        // straight back in.
        ASSERT_NE(at, nullptr);
        EXPECT_EQ(code, code_expected);
    }
    // sizeof counts the NUL, so the walk covers 1 + 2 + 3 + 4 + 1 = 11 bytes.
    EXPECT_EQ(at, text + sizeof text); // past the NUL
}

// Every scalar value, encoded by the rules of UTF-8 here, decodes back to itself.
TEST(Utf8, EveryScalarValueRoundTrips) {
    // Failures are counted and checked once at the end, as the loop covers 1,112,064 values and a
    // broken decoder could otherwise print a message for each.
    u32 failures = 0;
    for (u32 code = 0; code <= 0x10FFFF; code++) {
        // Surrogates are not scalar values, and the decoder is expected to refuse them, as the
        // table of cases above shows.
        if (code >= 0xD800 && code <= 0xDFFF) {
            continue;
        }
        // One byte more than the longest sequence, zeroed on each pass, so nothing is left over
        // from the previous code.
        u8 bytes[5] = {};
        u32 length;
        if (code < 0x80) {
            bytes[0] = (u8)code;
            length = 1;
        } else if (code < 0x800) {
            // The shift binds tighter than the or. For 0xE9, 0xE9 >> 6 is 3, giving C3, and the
            // low six bits are 0x29, giving A9.
            bytes[0] = (u8)(0xC0 | code >> 6);
            bytes[1] = (u8)(0x80 | (code & 0x3F));
            length = 2;
        } else if (code < 0x10000) {
            bytes[0] = (u8)(0xE0 | code >> 12);
            bytes[1] = (u8)(0x80 | (code >> 6 & 0x3F));
            bytes[2] = (u8)(0x80 | (code & 0x3F));
            length = 3;
        } else {
            // For 0x1F3B8 the four groups of bits are 0, 0x1F, 0x0E and 0x38, giving F0 9F 8E B8,
            // the guitar in the table of cases.
            bytes[0] = (u8)(0xF0 | code >> 18);
            bytes[1] = (u8)(0x80 | (code >> 12 & 0x3F));
            bytes[2] = (u8)(0x80 | (code >> 6 & 0x3F));
            bytes[3] = (u8)(0x80 | (code & 0x3F));
            length = 4;
        }
        u32 decoded = 0xFFFFFFFF;
        // The call stands first so that decoded is filled in before it is compared.
        if (OSUTF8to32(bytes, &decoded) != bytes + length || decoded != code) {
            failures++;
        }
    }
    EXPECT_EQ(failures, 0u);
}

TEST(Ansi, Windows1252) {
    // An ansi of 0 means no such character, except for code point 0 itself. The code points 0x80
    // and 0x9F have none although those bytes exist: the bytes belong to other characters, such as
    // 0x80 to the euro, 0x20AC.
    const struct {
        u32 code;
        u8 ansi;
    } cases[] = {
        {0x00, 0x00},   {0x41, 0x41},   {0x7F, 0x7F},   {0x80, 0},      {0x9F, 0},
        {0xA0, 0xA0},   {0xE9, 0xE9},   {0xFF, 0xFF},   {0x100, 0},     {0x20AC, 0x80},
        {0x201A, 0x82}, {0x0192, 0x83}, {0x2122, 0x99}, {0x0161, 0x9A}, {0x0178, 0x9F},
        {0x017D, 0x8E}, {0x4E00, 0},    {0xFFFD, 0},    {0x1F3B8, 0},   {0xFFFFFFFF, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OSUTF32toANSI(c.code), c.ansi) << std::hex << c.code;
    }
}

// The mapping is one to one: 256 bytes less the five Windows-1252 leaves undefined
// (0x81, 0x8D, 0x8F, 0x90, 0x9D), each reached from exactly one code point.
TEST(Ansi, EachByteFromOneCodePoint) {
    u32 reached[256] = {};
    // Starts at 1 because code point 0 answers 0, which cannot be told apart from no mapping.
    // Surrogates are left in the range and must not reach a byte either.
    for (u32 code = 1; code <= 0x10FFFF; code++) {
        u8 ansi = OSUTF32toANSI(code);
        if (ansi != 0) {
            reached[ansi]++;
        }
    }
    u32 bytes = 0;
    for (u32 b = 1; b < 256; b++) {
        bool undefined = b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D;
        EXPECT_EQ(reached[b], undefined ? 0u : 1u) << std::hex << b;
        bytes += reached[b];
    }
    EXPECT_EQ(bytes, 250u); // NUL is the 251st, from code point 0
}

// The C library's own converter as an independent reference, where it is available
// (a static console executable cannot load the host's conversion modules).
TEST(Ansi, AgreesWithIconv) {
    // Big-endian output without a byte order mark lets the four bytes be put together below in the
    // same way on any host.
    iconv_t cd = iconv_open("UTF-32BE", "WINDOWS-1252");
    if (cd == (iconv_t)-1) {
        GTEST_SKIP() << "no WINDOWS-1252 converter in this C library";
    }
    u32 compared = 0;
    for (u32 b = 0x80; b < 0x100; b++) {
        char in[1] = {(char)b};
        u8 out[4] = {};
        char* inp = in;
        char* outp = (char*)out;
        // iconv moves the pointers and lowers the counts as it converts, so all four are set up
        // afresh for each byte.
        size_t inleft = 1;
        size_t outleft = 4;
        // Null buffers return the converter to its starting state, so a byte it refused cannot
        // affect the next one.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        if (iconv(cd, &inp, &inleft, &outp, &outleft) == (size_t)-1) {
            continue; // undefined in the reference too
        }
        // Most significant byte first: 00 00 20 AC becomes 0x20AC. The casts come before the
        // shifts because a u8 would be promoted to a signed int, and shifting by 24 could reach
        // its sign bit.
        u32 code = (u32)out[0] << 24 | (u32)out[1] << 16 | (u32)out[2] << 8 | out[3];
        if (code >= 0x80 && code <= 0x9F) {
            continue; // a converter that passes C1 controls through for undefined bytes
        }
        EXPECT_EQ(OSUTF32toANSI(code), b) << std::hex << code;
        compared++;
    }
    iconv_close(cd);
    // Without this count the test would also pass if the converter refused every byte and the loop
    // compared nothing.
    EXPECT_EQ(compared, 123u); // 27 specials and 96 of 0xA0-0xFF
}

// The tables against the C library's "C" locale: ASCII classes and case only.
TEST(Tables, MatchTheCLocale) {
    // The functions used as the reference below follow the process's current locale, so it is
    // fixed first.
    setlocale(LC_CTYPE, "C");
    for (int c = 0; c < 256; c++) {
        SCOPED_TRACE(c);
        // From 0x80 up a byte must map to itself and belong to no class, whatever the library says
        // about it.
        bool ascii = c < 0x80;
        EXPECT_EQ(__lcase[c], ascii ? tolower(c) : c);
        EXPECT_EQ(__ucase[c], ascii ? toupper(c) : c);
        u16 k = __ctype[c];
        // Both sides are reduced to true or false: the mask leaves the value of its bit, and
        // isupper and its kin may return any nonzero number.
        EXPECT_EQ((k & CTYPE_UPPER) != 0, ascii && isupper(c) != 0);
        EXPECT_EQ((k & CTYPE_LOWER) != 0, ascii && islower(c) != 0);
        EXPECT_EQ((k & CTYPE_DIGIT) != 0, ascii && isdigit(c) != 0);
        EXPECT_EQ((k & CTYPE_XDIGIT) != 0, ascii && isxdigit(c) != 0);
        EXPECT_EQ((k & CTYPE_PUNCT) != 0, ascii && ispunct(c) != 0);
        EXPECT_EQ((k & CTYPE_CNTRL) != 0, ascii && iscntrl(c) != 0);
        EXPECT_EQ((k & CTYPE_PRINT) != 0, ascii && isprint(c) != 0);
        EXPECT_EQ((k & CTYPE_BLANK) != 0, ascii && isblank(c) != 0);
        EXPECT_EQ((k & CTYPE_SPACE) != 0, ascii && isspace(c) != 0);
    }
}

TEST(Tables, SampleBytes) {
    EXPECT_EQ(__lcase['A'], 'a');
    EXPECT_EQ(__lcase['Z'], 'z');
    EXPECT_EQ(__lcase['a'], 'a');
    EXPECT_EQ(__lcase['@'], '@');
    EXPECT_EQ(__lcase['['], '[');
    EXPECT_EQ(__lcase[0xC9], 0xC9); // E acute: not folded
    EXPECT_EQ(__ucase['a'], 'A');
    EXPECT_EQ(__ucase['z'], 'Z');
    EXPECT_EQ(__ucase['`'], '`');
    EXPECT_EQ(__ucase['{'], '{');
    EXPECT_EQ(__ucase[0xE9], 0xE9);
    EXPECT_EQ(__ucase[0xFF], 0xFF);
    for (int c : {' ', '\t', '\n', '\v', '\f', '\r'}) {
        EXPECT_EQ(__ctype[c] & CTYPE_SPACE, CTYPE_SPACE) << c;
    }
    // 0x85 and 0xA0 are space characters in Latin-1 and Unicode but not here. The casts give the
    // list a single element type, which the loop needs to deduce it.
    for (int c : {0x00, (int)'a', (int)'_', (int)'0', 0xA0, 0x85}) {
        EXPECT_EQ(__ctype[c] & CTYPE_SPACE, 0) << c;
    }
    // The bit lies above the low eight, so an entry must be read as a u16. Kept in a u8, it would
    // lose the space class.
    EXPECT_EQ(CTYPE_SPACE, 0x100);
    // The whole entry is compared, so a stray extra class bit fails as well. The letter b has the
    // hex digit bit beside its lower case one.
    EXPECT_EQ(__ctype['7'], CTYPE_DIGIT | CTYPE_XDIGIT | CTYPE_PRINT);
    EXPECT_EQ(__ctype['b'], CTYPE_LOWER | CTYPE_XDIGIT | CTYPE_PRINT);
    EXPECT_EQ(__ctype[' '], CTYPE_SPACE | CTYPE_BLANK | CTYPE_PRINT);
    EXPECT_EQ(__ctype[0xE9], 0);
}

} // namespace
