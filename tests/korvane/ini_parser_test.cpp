// Our INI parser (the console build's) against its rules and against Debian's inih on
// the same texts. Ours classifies white space by the game C library's table (here the
// console double's __ctype), inih by the C locale: the same six characters. Debian's
// inih joins indented lines to the previous value
// (continuation lines); ours has none, so texts with indented lines are compared with
// inih's parse of the same lines unindented.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/korvane/ini_record.h"

namespace {

// One text with the calls and the result it must give. A call is written section|name|value, as
// RecordPair joins them, and an empty section leaves the text starting with a bar.
struct RuleCase {
    const char* what;
    std::string text;
    std::vector<std::string> calls;
    // 0 when every line was accepted, otherwise the number of the first line that was malformed or
    // refused by the handler, counting from 1.
    int result;
    bool inihSame; // false only where Debian's continuation lines differ
};

// Three bytes long, a length that unindent also uses when it steps over the mark.
const std::string kBom = "\xEF\xBB\xBF";

std::vector<RuleCase> ruleCases() {
    return {
        {"empty text", "", {}, 0, true},
        {"pairs before a section have the empty section",
         "a=1\n[S]\nb=2\n",
         {"|a|1", "S|b|2"},
         0,
         true},
        {"the first of = or : separates", "a:b=c\nd=e:f\n", {"|a|b=c", "|d|e:f"}, 0, true},
        {"white space around names and values goes", " \tk\v=\f v \r\n", {"|k|v"}, 0, true},
        {"CR LF line ends and a last line without line feed",
         "k=1\r\nj=2",
         {"|k|1", "|j|2"},
         0,
         true},
        {"; after a blank ends the value",
         "[Wii]\nNASServer = host ;comment\n",
         {"Wii|NASServer|host"},
         0,
         true},
        {"; without a blank before it stays",
         "[Wii]\nNASServer = host;comment\n",
         {"Wii|NASServer|host;comment"},
         0,
         true},
        {"; after a tab ends the value", "k = v\t;c\n", {"|k|v"}, 0, true},
        {"# is no inline comment", "k = v #c\n", {"|k|v #c"}, 0, true},
        {"a value that is only an inline comment", "k = ;c\nj=;c\n", {"|k|", "|j|;c"}, 0, true},
        {"comment lines and blank lines", ";a\n#b\n   ;c\n\t#d\n\n \t \nk=1\n", {"|k|1"}, 0, true},
        {"byte-order mark at the start", kBom + "[General]\nk=1\n", {"General|k|1"}, 0, true},
        {"byte-order mark later is text",
         "a=1\n" + kBom + "k=1\n",
         {"|a|1", "|" + kBom + "k|1"},
         0,
         true},
        {"section names cut to 49 characters",
         "[" + std::string(60, 'S') + "]\nk=1\n",
         {std::string(49, 'S') + "|k|1"},
         0,
         true},
        {"a header without ] is malformed and keeps the section",
         "[Events]\n[bad\nk=1\n",
         {"Events|k|1"},
         2,
         true},
        {"text after ] is ignored", "[Events] junk ; c\nk=1\n", {"Events|k|1"}, 0, true},
        {"section case is kept", "[events]\nk=1\n", {"events|k|1"}, 0, true},
        {"empty section header", "[S]\n[]\nk=1\n", {"|k|1"}, 0, true},
        {"; after a blank inside a header hides the ]",
         "[Gen ;x]\nk=1\n[Gen;x]\nj=2\n",
         {"|k|1", "Gen;x|j|2"},
         1,
         true},
        {"; after a blank before the separator", "k ;c = 1\n", {}, 1, true},
        {"empty name", "=v\n:w\n", {"||v", "||w"}, 0, true},
        {"parsing goes on after a malformed line; the first one counts",
         "a=1\nnovalue\nb=2\nalso bad\n",
         {"|a|1", "|b|2"},
         2,
         true},
        {"a refusing handler's line is the result",
         "a=1\nstop=1\nb=2\nbad\n",
         {"|a|1", "|stop|1", "|b|2"},
         2,
         true},
        {"bytes above 0x7F are no white space", "k=\xC2\xA0x\n", {"|k|\xC2\xA0x"}, 0, true},
        {"a line of 199 characters is cut, the rest is a further line",
         "k=" + std::string(196, 'a') + "b=c\n",
         {"|k|" + std::string(196, 'a') + "b", "||c"},
         0,
         true},
        {"the rest of a long line counts as a line of its own",
         "k=" + std::string(300, 'a') + "\nbad\n",
         {"|k|" + std::string(197, 'a')},
         2,
         true},
        {"a line feed after 199 characters is a blank line",
         "k=" + std::string(197, 'a') + "\nbad\n",
         {"|k|" + std::string(197, 'a')},
         3,
         true},
        {"an indented line is a line of its own",
         "[S]\nk=1\n  j=2\n\t[T]\nm=3\n",
         {"S|k|1", "S|j|2", "T|m|3"},
         0,
         false},
        {"an indented line after a byte-order mark",
         kBom + "  k=1\n  j=2\n",
         {"|k|1", "|j|2"},
         0,
         false},
    };
}

TEST(IniParser, FollowsItsRules) {
    for (const RuleCase& c : ruleCases()) {
        IniParse expected{c.calls, c.result};
        EXPECT_EQ(ParseWithOurs(c.text), expected) << c.what;
        // A case marked as different must really differ: should inih stop joining indented lines,
        // EXPECT_NE fails and the flag has to be revisited.
        if (c.inihSame)
            EXPECT_EQ(ParseWithInih(c.text), expected) << c.what << " (inih)";
        else
            EXPECT_NE(ParseWithInih(c.text), expected) << c.what << " (inih joins lines)";
    }
}

// A negative result keeps this apart from 0 for success and from positive line numbers.
TEST(IniParser, NoTextIsAFailureToRun) {
    EXPECT_LT(ParseNoTextWithOurs(), 0);
}

// The lines as the parsers read them: up to a line feed, or 199 characters.
std::vector<std::string> readLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = at;
        // Stops at a line feed, at the end of the text or after 199 characters, whichever comes
        // first.
        while (end < text.size() && end - at < 199 && text[end] != '\n')
            end++;
        // The line feed belongs to the line only if it fits within the 199 characters. After a
        // full read it stays behind and becomes the next line by itself, which keeps the line
        // numbers equal to the parsers'.
        if (end < text.size() && text[end] == '\n' && end - at < 199)
            end++;
        lines.push_back(text.substr(at, end - at));
        at = end;
    }
    return lines;
}

bool isSpace(char c) {
    // The cast matters for bytes such as 0xC3, which are negative where char is signed and would
    // be outside what isspace accepts.
    return isspace((unsigned char)c) != 0;
}

// The same lines without their indentation, each shortened one ended by a line feed, so
// that no line is read as a continuation and no line is cut anew. Sets `indented` when any line
// was.
std::string unindent(const std::string& text, bool* indented) {
    *indented = false;
    std::string out;
    std::vector<std::string> lines = readLines(text);
    for (size_t i = 0; i < lines.size(); i++) {
        std::string line = lines[i];
        // A byte-order mark on the first line stays in place, and blanks are looked for after it.
        size_t from = (i == 0 && line.compare(0, 3, kBom) == 0) ? 3 : 0;
        size_t first = from;
        // The line feed is itself white space, so it is excluded here; otherwise a blank line
        // would vanish and later line numbers would shift.
        while (first < line.size() && isSpace(line[first]) && line[first] != '\n')
            first++;
        // Lines of blanks alone do not set the flag, because only a line with text after its
        // indentation can be taken as a continuation.
        if (first > from && first < line.size() && line[first] != '\n')
            *indented = true;
        line.erase(from, first - from);
        // A full line of 199 characters already ends where the parser cuts it.
        if (line.size() < 199 && (line.empty() || line.back() != '\n'))
            line += '\n';
        // Every piece from readLines goes out as one line. A full piece of 199 characters that
        // loses 2 blanks shrinks to 197 and gets a line feed above; without it, inih would fill
        // the line with the first 2 characters of the next piece and cut everything after it
        // elsewhere.
        out += line;
    }
    return out;
}

// Texts from a grammar of sections, pairs, comments, blanks, malformed lines, byte-order
// marks, indentation and over-long lines.
struct Generator {
    // All draws share this one engine, so adding, removing or reordering a call changes the texts
    // that come after it in the corpus.
    std::mt19937 random;
    explicit Generator(uint32_t seed) : random(seed) {}

    // Gives 0 to n - 1; n must be above zero because of the modulo.
    int Pick(int n) { return (int)(random() % (uint32_t)n); }
    bool Chance(int percent) { return Pick(100) < percent; }
    std::string Of(std::initializer_list<const char*> options) {
        return *(options.begin() + Pick((int)options.size()));
    }
    // Up to two picks, so often nothing at all; a caller that needs real indentation must add a
    // blank itself, as Line does.
    std::string Blank() {
        std::string s;
        for (int n = Pick(3); n > 0; n--)
            s += Of({" ", "\t", "\v", "\f", "\r", "  "});
        return s;
    }
    std::string Word(int maxLength) {
        static const char kChars[] = "abcXYZ019_.-/ \t;#=:[]\"'\xC3\xA9!";
        std::string s;
        // The - 1 leaves out the literal's closing NUL, which would end the text early once it is
        // passed on as a C string. The two bytes of the accented letter are picked separately, so
        // broken UTF-8 occurs too.
        for (int n = Pick(maxLength + 1); n > 0; n--)
            s += kChars[Pick(sizeof kChars - 1)];
        return s;
    }
    // The fixed names include "stop", which RecordPair refuses, so generated texts also produce
    // errors that come from the handler. The other names may be empty or hold separators, brackets
    // and comment signs.
    std::string Name() {
        if (Chance(30))
            return Of({"General", "Events", "Wii", "Orvenet", "Network", "stop", "events"});
        return Word(12);
    }
    std::string Line() {
        std::string indent = Chance(15) ? Blank() + Of({" ", "\t"}) : "";
        // Cases 0 to 4 have one chance in nine each: blank, comment, section header, loose text
        // and over-long line. The remaining four in nine are pairs.
        switch (Pick(9)) {
        case 0:
            return indent + Blank();
        case 1:
            return indent + Of({";", "#"}) + Word(20);
        case 2:
            // A long name has 40 to 69 characters, on both sides of the 49 that the parsers keep.
            // About 15 headers in 100 lack the closing bracket and are mostly malformed.
            return indent + "[" + (Chance(10) ? std::string(40 + Pick(30), 'S') : Name()) +
                   (Chance(85) ? "]" : "") + (Chance(20) ? Word(8) : "");
        case 3:
            return indent + Word(15);
        case 4:
            // 150 to 499 copies of one character, so some lines fit in a read and others are cut
            // once or twice: 499 is read as 199, 199 and 101. Runs of separators, blanks and
            // semicolons put the cut at awkward places.
            return indent + std::string(150 + Pick(350), "ak= ;:"[Pick(6)]) + Word(10);
        default:
            return indent + Name() + Blank() + Of({"=", ":", " = ", "\t:"}) + Blank() + Word(25) +
                   (Chance(25) ? Of({" ;", ";", "\t;", " #"}) + Word(10) : "") + Blank();
        }
    }
    std::string Text() {
        std::string text = Chance(10) ? kBom : "";
        for (int n = Pick(14); n > 0; n--)
            text += Line() + (Chance(10) ? "\r\n" : "\n");
        // Sometimes a last line without a line feed, so that the end of the text also ends a line.
        if (Chance(30))
            text += Line();
        return text;
    }
};

// Both parsers must agree on the calls, their order and the result for each of 4000 texts. The
// fixed seed makes a failure repeatable with the same build.
TEST(IniParser, MatchesInihOnAGeneratedCorpus) {
    Generator generator(20261222);
    int direct = 0, unindented = 0, withErrors = 0, withCalls = 0;
    for (int i = 0; i < 4000; i++) {
        std::string text = generator.Text();
        bool indented = false;
        std::string plain = unindent(text, &indented);
        IniParse ours = ParseWithOurs(text);
        // Ours always reads the original text, while inih gets the unindented one only where
        // joining could happen. Agreement on those texts therefore also shows that indentation
        // changes nothing for ours. The assertion ends the test at the first difference, printing
        // the text and both parses.
        IniParse inih = ParseWithInih(indented ? plain : text);
        ASSERT_EQ(ours, inih) << "text " << i << (indented ? " (unindented for inih)" : "") << ":\n"
                              << text << "\nours: " << Describe(ours) << "inih: " << Describe(inih);
        (indented ? unindented : direct)++;
        withErrors += ours.result > 0;
        withCalls += !ours.calls.empty();
    }
    // The corpus exercises both comparisons, malformed lines and pairs.
    EXPECT_GT(direct, 1000);
    EXPECT_GT(unindented, 1000);
    EXPECT_GT(withErrors, 1000);
    // These floors fail if a change to Generator leaves one kind of text too rare for the
    // agreement above to mean much.
    EXPECT_GT(withCalls, 3000);
}

} // namespace
