// console-sim --check-card on cards made by mkfs.fat and mcopy: one card per finding, each
// with the exact set of warning kinds it must give and its exit status; every game path
// the check reports as served is then read with --read and must come from that card
// file, and every file it says is never served must not.
#include "tests/korvane/rawfiles/rawfiles_fixture.h"

#include <algorithm>
#include <functional>
#include <set>

namespace {

std::string lower(std::string text) {
    // tolower takes values of unsigned char (or EOF), and a byte above 0x7F can be negative as a
    // plain char, hence the cast before the call.
    for (char& c : text)
        c = (char)tolower((unsigned char)c);
    return text;
}

// A strict JSON reader that only says whether `text` is one JSON value and nothing else.
struct JsonCheck {
    // A reference, so the checked text has to outlive the JsonCheck.
    const std::string& t;
    // The next unread byte. After a failed String or Value it may stand in the middle of
    // something; that does no harm, because a failure is passed straight up to Whole and nothing
    // is read a second time.
    size_t at = 0;
    void Space() {
        while (at < t.size() && strchr(" \t\r\n", t[at]))
            at++;
    }
    // Skips white space and takes `c` if it comes next. When it does not, nothing but the white
    // space is consumed, so a caller can go on to try another character, as Value does with the
    // comma and then the closing bracket.
    bool Eat(char c) {
        Space();
        if (at < t.size() && t[at] == c)
            return ++at, true;
        return false;
    }
    // Reads a string from its opening to its closing quote. The loop stops on the closing quote or
    // at the end of the text, so the last Eat is what refuses a string that is not closed.
    bool String() {
        if (!Eat('"'))
            return false;
        while (at < t.size() && t[at] != '"') {
            if ((unsigned char)t[at] < 0x20)
                return false;
            if (t[at] == '\\') {
                at++;
                if (at < t.size() && t[at] == 'u') {
                    for (int i = 0; i < 4; i++)
                        if (++at >= t.size() || !isxdigit((unsigned char)t[at]))
                            return false;
                } else if (at >= t.size() || !strchr("\"\\/bfnrt", t[at])) {
                    return false;
                }
            }
            at++;
        }
        return Eat('"');
    }
    // Reads one value of any type and calls itself for what objects and arrays hold. It returns
    // true with `at` just behind the value, and leaves it to the caller to judge what follows.
    bool Value() {
        Space();
        if (at >= t.size())
            return false;
        if (t[at] == '{' || t[at] == '[') {
            // Objects and arrays share one loop; the closing bracket tells them apart, and a key
            // with its colon is asked for in objects alone.
            char close = t[at] == '{' ? '}' : ']';
            at++;
            // An empty object or array has to be taken here: inside the loop a value is required,
            // also after a comma. That is why {"a":1,} fails, as the next String finds a brace,
            // while [1 2] fails at the bracket expected after the 1.
            if (Eat(close))
                return true;
            do {
                if (close == '}' && !(String() && Eat(':')))
                    return false;
                if (!Value())
                    return false;
            } while (Eat(','));
            return Eat(close);
        }
        if (t[at] == '"')
            return String();
        for (const char* word : {"true", "false", "null"})
            if (t.compare(at, strlen(word), word) == 0)
                return at += strlen(word), true;
        // What is left can only be a number: a run of digits and the characters of fractions and
        // exponents that must end in a digit. 1.5e3 passes; a lone minus sign and "1." do not. For
        // "tru" no word matched above and the run is empty, so it is refused as well.
        size_t start = at;
        if (t[at] == '-')
            at++;
        while (at < t.size() && (isdigit((unsigned char)t[at]) || strchr(".eE+-", t[at])))
            at++;
        return at > start && isdigit((unsigned char)t[at - 1]);
    }
    // One value is not enough: for "{} {}" Value succeeds on the first pair of braces and leaves
    // `at` on the second, short of the end, so the text is refused.
    bool Whole() {
        bool ok = Value();
        Space();
        return ok && at == t.size();
    }
};

bool isJson(const std::string& text) {
    JsonCheck check{text};
    return check.Whole();
}

// The "kind" of every warning of a JSON report.
std::multiset<std::string> kindsIn(const std::string& json) {
    // A multiset, because the number of warnings of one kind counts too: the card "dots" must give
    // "forbidden-dots" twice, once for each of its two bad names.
    std::multiset<std::string> kinds;
    // Matched byte for byte, so the report must be written without a space after the colon.
    const std::string key = "\"kind\":\"";
    for (size_t at = json.find(key); at != std::string::npos; at = json.find(key, at + 1)) {
        // The kind runs from behind the key to the next quote. Nothing is unescaped, so this works
        // for plain names such as "path-too-long".
        size_t start = at + key.size();
        kinds.insert(json.substr(start, json.find('"', start) - start));
    }
    return kinds;
}

// "raw: SDPATH -> GAMEPATH[ (...)]" lines: (SD path, game path or "none", served).
struct Mapping {
    // The SD path keeps the spelling of the card, as in sd:/rb3/ui/Title.TXT, while the game path
    // is in lower case, as in ui/title.txt.
    std::string sdPath, gamePath;
    // False for a file without a game path and also for one that has a game path but is marked
    // "(not served)".
    bool served;
};
// Takes the mappings from the readable report in the order of its lines, which the card table
// relies on when it compares lists.
std::vector<Mapping> mappings(const std::string& out) {
    std::vector<Mapping> maps;
    for (size_t at = 0; (at = out.find("\nraw: sd:/", at)) != std::string::npos;) {
        size_t end = out.find('\n', at + 1);
        // The match begins with the newline before the line, and "\nraw: " has 6 characters, so
        // the text cut out starts at "sd:/" and ends before the next newline.
        std::string line = out.substr(at + 6, end - at - 6);
        // Goes on from the newline that ends this line, not from behind it, because the same
        // newline starts the match of a line that follows directly. It is set before the
        // `continue` below, so a skipped line cannot be found again.
        at = end;
        size_t arrow = line.find(" -> ");
        if (arrow == std::string::npos)
            continue;
        std::string target = line.substr(arrow + 4);
        // For "a.mid (replaces a disc file)" the file is served and the game path is what stands
        // before " (", thus "a.mid". The remark in brackets is there when the check knows the
        // disc, so it must not end up in the path.
        bool served = target.find(" (not served)") == std::string::npos && target != "none";
        maps.push_back({line.substr(0, arrow), target.substr(0, target.find(" (")), served});
    }
    return maps;
}

// Values the check has nothing to say about: the card "good" carries this text and must give no
// warning.
const std::string kGoodIni = "[General]\nLogFileAccess = true\nGameOriginIcons = 1\n";
// Long enough to pass the limits on game paths, yet below the 255 characters of a FAT long name,
// so the card can still be made. Below songs/ it gives a game path of 256 characters; the card for
// the file factory's limit reaches 252 with "s/" and 250 letters.
const std::string kLong250(250, 'n');

// The four module files this check runs, as a card holds them for the module loader.
FileList WithModules(FileList files) {
    // The order and the place behind the card's own files matter: a card with one file of its own
    // has Korvane.mod at index 1, where two rows of allMistakes change it. Without these files a
    // card gets a "module-missing" warning for each of the four.
    for (const char* name : {"Korvane.mod", "cordvol.mod", "mirrok.mod", "tamberl.mod"})
        files.push_back(
            {std::string("modules/") + name, Slurp(KRVN_MODULE_DIR "/" + std::string(name))});
    return files;
}

// One row of the table: what to put on the card and what the check must say about it. The files
// are given without the modules, which the test adds, so that `files` can be used to count the raw
// files.
struct Card {
    const char* name;
    // Paths from the card's root, with the bytes of each file.
    FileList files;
    std::multiset<std::string> kinds; // every warning, exactly
    // 0 for a row without warnings and 1 for a row with at least one; cards that do not mount
    // (status 2) have a test of their own.
    int status;
    // Holds the served files alone, in the order of the report, which sorts by game path. A row
    // with its files in another order would fail.
    std::vector<std::pair<std::string, std::string>> mapped; // SD path -> game path
    // Options for mkfs.fat. A row that sets rawDir has to name the format too, as rows are filled
    // in from front to back.
    const char* format = "-F 16";
    // The slash at the end is part of the comparison: the path must start with it, and without it
    // "rb3.ini" would count as a raw file.
    const char* rawDir = "rb3/"; // where the card's raw files lie
};

// A card that holds nothing but refused raw files also gets "changes-nothing": "nand" does, while
// "dlc" still serves dlc2/y.dta and does not. In "refused values" the last line alone accounts for
// three kinds: "NASServer = " and 230 letters are 242 characters, of which the parser takes 199 as
// one line. The value in it is then cut ("value-cut"), the line is reported ("line-too-long"), and
// the remaining 43 letters are read as a line without a separator ("malformed-line").
std::vector<Card> allCards() {
    return {
        {"good",
         {{"rb3.ini", kGoodIni},
          {"rb3/songs/a/a.mid", "raw a"},
          {"rb3/ui/Title.TXT", "raw title"},
          {"apps/loader/boot.dol", "not a raw file"}},
         {},
         0,
         {{"sd:/rb3/songs/a/a.mid", "songs/a/a.mid"}, {"sd:/rb3/ui/Title.TXT", "ui/title.txt"}}},
        {"good FAT32",
         {{"rb3/songs/b.mid", "raw b"}},
         {},
         0,
         {{"sd:/rb3/songs/b.mid", "songs/b.mid"}},
         "-F 32"},
        {"good FAT12", {{"rb3/b.dta", "raw b"}}, {}, 0, {{"sd:/rb3/b.dta", "b.dta"}}, "-F 12"},
        // A name the check's index of the listing leaves to cordvol's own FAT_stat.
        {"a tilde",
         {{"rb3/songs/a~b/a~b.mid", "t"}, {"rb3/songs/c/c.mid", "c"}},
         {},
         0,
         {{"sd:/rb3/songs/a~b/a~b.mid", "songs/a~b/a~b.mid"},
          {"sd:/rb3/songs/c/c.mid", "songs/c/c.mid"}}},
        {"dlc",
         {{"rb3/dlc/pack/x.mid", "x"}, {"rb3/DLC2/y.dta", "y"}},
         {"dlc"},
         1,
         {{"sd:/rb3/DLC2/y.dta", "dlc2/y.dta"}}},
        {"nand", {{"rb3/nand/save.dat", "x"}}, {"nand", "changes-nothing"}, 1, {}},
        {"dots",
         {{"rb3/songs/a..b/x.mid", "x"}, {"rb3/..y", "y"}, {"rb3/songs/v1.2/z.mid", "z"}},
         {"forbidden-dots", "forbidden-dots"},
         1,
         {{"sd:/rb3/songs/v1.2/z.mid", "songs/v1.2/z.mid"}}},
        {"past the lookup's limit",
         {{"rb3/songs/" + kLong250, "x"}},
         {"path-too-long", "changes-nothing"},
         1,
         {}},
        {"past the file factory's limit",
         {{"rb3/s/" + std::string(250, 'm'), "x"}},
         {"path-too-long", "changes-nothing"},
         1,
         {}},
        {"disabled",
         {{"rb3.ini", "[General]\nDisableRawfiles = true\n"}, {"rb3/songs/a/a.mid", "a"}},
         {"rawfiles-disabled"},
         1,
         {}},
        {"legacy",
         {{"rb3/rb3.ini", "[Wii]\nLegacySDMode = True\n"}, {"rb3/songs/a/a.mid", "a"}},
         {"legacy-sd-mode"},
         1,
         {}},
        {"wrong folder",
         {{"rb3.ini", "[General]\nRawfilesDir = mods\n"}, {"rb3/songs/a/a.mid", "a"}},
         {"rawfiles-dir-missing", "wrong-folder"},
         1,
         {},
         "-F 16",
         "mods/"},
        {"other folder",
         {{"rb3.ini", "[General]\nRawfilesDir = mods\n"}, {"mods/songs/a/a.mid", "a"}},
         {},
         0,
         {{"sd:/mods/songs/a/a.mid", "songs/a/a.mid"}},
         "-F 16",
         "mods/"},
        {"both rb3.ini",
         {{"rb3.ini", "[General]\nLanguageOverride = fre\n"},
          {"rb3/rb3.ini", "[General]\nLanguageOverride = deu\n"}},
         {"config-ignored"},
         1,
         {}},
        {"misspelt key", {{"rb3.ini", "[General]\nLogFileAcess = true\n"}}, {"unknown-key"}, 1, {}},
        {"refused values",
         {{"rb3.ini", "[General]\n"
                      "SongSpeedMultiplier = fast\n"
                      "TrackSpeedMultiplier = 1.5x\n"
                      "GameOriginIcons = yes\n"
                      "LanguageOverride = fr\n"
                      "ForcedVenue = FALSE\n"
                      "ForcedVenue = " +
                          std::string(40, 'v') +
                          "\n"
                          "RawfilesDir = 0\n"
                          "LogFileAccess true\n"
                          "[Events\n"
                          "[Wii]\n"
                          "NASServer = " +
                          std::string(230, 'h') + "\n"}},
         {"bad-number", "bad-number", "bad-boolean", "value-refused", "venue-name", "duplicate-key",
          "value-cut", "value-refused", "malformed-line", "malformed-line", "value-cut",
          "line-too-long", "malformed-line"},
         1,
         {}},
    };
}

TEST(ConsoleSimCheck, EachCardGivesItsFindingsAndTheGameReadsWhatItReports) {
    // Runs the program three times for each card: the check as JSON for the kinds, the check as
    // text for the mappings, and the game itself, whose log must agree with those mappings.
    for (const Card& card : allCards()) {
        SCOPED_TRACE(card.name);
        Scratch s;
        // 40 MiB are 81920 sectors, room enough for the 65525 clusters that FAT32 needs when a
        // cluster is one sector; the same size is used for the FAT12 and FAT16 rows.
        ASSERT_TRUE(MakeCard(s.file("card.img"), WithModules(card.files), 40, card.format));
        // The disc holds songs/a/a.mid as well, a path many of the cards use too, so the log has
        // to tell the two sources apart.
        ASSERT_TRUE(MakeDisc(s.file("disc"), {{"songs/a/a.mid", "disc a"}}));
        const std::string args = "--check-card --sd " + s.file("card.img");
        SimResult json = Sim(s, args + " --json");
        EXPECT_EQ(json.status, card.status) << json.out << json.err;
        EXPECT_TRUE(isJson(json.out)) << json.out;
        EXPECT_EQ(kindsIn(json.out), card.kinds) << json.out;
        // The status must be the last field: `"status":0}` with its newline is 12 characters, so
        // the match has to begin 12 before the end. The exit status therefore has one digit here.
        // When the text is missing, find gives npos and the comparison fails.
        EXPECT_EQ(json.out.find("\"status\":" + std::to_string(card.status) + "}\n"),
                  json.out.size() - 12)
            << json.out;
        // This run knows the disc and the one above did not; that changes the remarks behind the
        // mappings but must not change the exit status.
        SimResult text = Sim(s, args + " --disc " + s.file("disc"));
        EXPECT_EQ(text.status, card.status) << text.out;
        EXPECT_EQ(text.err, "");

        // Every card file below the raw-files folder is reported, served or with a reason.
        std::vector<Mapping> maps = mappings(text.out);
        std::vector<std::pair<std::string, std::string>> served;
        for (const Mapping& m : maps)
            if (m.served)
                served.push_back({m.sdPath, m.gamePath});
        // Compares as lists, so a missing file, an extra one and a wrong order all fail.
        EXPECT_EQ(served, card.mapped) << text.out;
        // Counts what the card holds below its raw-files folder, leaving out the configuration
        // file there. "good" gives 2, since apps/loader/boot.dol lies elsewhere; "wrong folder"
        // gives 0, because its rawDir is mods/ and its song lies in rb3/.
        u32 rawFiles = 0;
        for (const auto& [path, bytes] : card.files)
            rawFiles += path.rfind(card.rawDir, 0) == 0 && path != "rb3/rb3.ini";
        EXPECT_EQ(maps.size(), rawFiles) << text.out;

        // The game reads exactly the reported files from the card.
        std::string reads;
        // Asks for the game paths of the report first, then for the files of rb3/ by their own
        // spelling. The second group brings in the files reported without a game path, such as
        // nand/save.dat, which must turn out not to come from the card.
        for (const Mapping& m : maps)
            if (m.gamePath != "none")
                reads += " --read '" + m.gamePath + "'";
        for (const auto& [path, bytes] : card.files)
            if (path.rfind("rb3/", 0) == 0)
                reads += " --read '" + path.substr(4) + "'";
        // The run's exit status is not compared: some of these paths are served neither by the
        // card nor by the disc, so reads that find nothing are part of the test.
        SimResult game = Sim(s, "--sd " + s.file("card.img") + " --disc " + s.file("disc") + reads);
        // FAT names are case-insensitive: the game opens the card file by the spelling of
        // its game path.
        const std::string readLog = lower(game.out);
        for (const Mapping& m : maps) {
            // The space after the path keeps a longer path with the same beginning from matching.
            bool fromCard = readLog.find(" from " + lower(m.sdPath) + " ") != std::string::npos;
            // A served file needs its game path and its card path in the same log line. For a file
            // that is not served it is enough to fail that its card path shows up as the source of
            // some read.
            std::string line = "sim: read " + m.gamePath + " from ";
            if (m.served)
                EXPECT_NE(readLog.find(lower(line + m.sdPath + " ")), std::string::npos)
                    << line << m.sdPath << "\n"
                    << game.out;
            else
                EXPECT_FALSE(fromCard) << m.sdPath << " is read from the card\n" << game.out;
        }
    }
}

TEST(ConsoleSimCheck, DiscSideAndCase) {
    // The two files differ in one respect: the disc has songs/a/a.mid but no ui/title.txt. So the
    // first must be reported as replacing a disc file and the second as adding one, in the text
    // and in the JSON. Title.TXT also shows that the game path is put in lower case while the card
    // path keeps its spelling.
    Scratch s;
    ASSERT_TRUE(MakeCard(s.file("card.img"), WithModules({{"rb3/songs/a/a.mid", "raw a"},
                                                          {"rb3/ui/Title.TXT", "raw title"}})));
    ASSERT_TRUE(MakeDisc(s.file("disc"), {{"songs/a/a.mid", "disc a"}}));
    SimResult r = Sim(s, "--check-card --sd " + s.file("card.img") + " --disc " + s.file("disc"));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\nraw: sd:/rb3/songs/a/a.mid -> songs/a/a.mid (replaces a disc file)\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\nraw: sd:/rb3/ui/Title.TXT -> ui/title.txt (a file the disc lacks)\n"),
              std::string::npos)
        << r.out;
    r = Sim(s, "--check-card --sd " + s.file("card.img") + " --disc " + s.file("disc") + " --json");
    // One whole entry is compared, so the names and the order of its fields are fixed here as
    // well.
    EXPECT_NE(r.out.find("{\"card\":\"sd:/rb3/songs/a/a.mid\",\"gamePath\":\"songs/a/a.mid\","
                         "\"served\":true,\"disc\":\"replaces\"}"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\"disc\":\"adds\""), std::string::npos) << r.out;
    // The high-capacity pass of this test makes every image a high-capacity card.
    const std::string kind = getenv("SD_MODEL_HIGH_CAPACITY") ? "high" : "standard";
    EXPECT_NE(r.out.find("\"capacity\":\"" + kind + "\",\"fatType\":\"FAT16\""), std::string::npos)
        << r.out;
    // The card's kind as the slot reports it.
    r = Sim(s, "--check-card --sd " + s.file("card.img") + " --sd-capacity high");
    // The image is the one used above. What the slot reports changes the capacity in the mount
    // line; the FAT type and the clean result stay.
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(" mounts: FAT16, high capacity, "), std::string::npos) << r.out;
}

// The configuration part names the file the module read, its lines by number, and the
// values the module holds afterwards, as --print-config shows them.
TEST(ConsoleSimCheck, ConfigurationFindings) {
    // The cards here are built one after another in the same scratch folder, each for one group of
    // findings; `r` holds the result of the latest run.
    Scratch s;
    // Both places: the root wins; the values are the root file's.
    ASSERT_TRUE(
        MakeCard(s.file("both.img"), {{"rb3.ini", "[General]\nLanguageOverride = fre\n"},
                                      {"rb3/rb3.ini", "[General]\nLanguageOverride = deu\n"}}));
    // This card carries no module files, so it also gets warnings about those, and its exit status
    // is not compared.
    SimResult r = Sim(s, "--check-card --sd " + s.file("both.img"));
    EXPECT_NE(r.out.find("\nconfig: read from sd:/rb3.ini\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nwarning: config: sd:/rb3/rb3.ini: ignored: sd:/rb3.ini is read "
                         "first\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\nconfig: config.LanguageOverride = \"fre\"\n"), std::string::npos);
    SimResult printed = Sim(s, "--sd " + s.file("both.img") + " --print-config");
    // Takes each "sim: config." line that --print-config writes and looks for it in the report.
    // Skipping 5 characters drops "sim: ", and the length, which is one more than the text needs,
    // keeps the newline. So "sim: config.X = 1" becomes "config: config.X = 1" with its line end,
    // and a longer value cannot pass for it.
    for (size_t at = 0; (at = printed.out.find("sim: config.", at)) != std::string::npos;) {
        size_t end = printed.out.find('\n', at);
        std::string line = "config: " + printed.out.substr(at + 5, end - at - 4);
        EXPECT_NE(r.out.find("\n" + line), std::string::npos) << line;
        // Continues behind the line just handled; otherwise the same line would be found for good.
        at = end;
    }

    // Only in the raw-files folder.
    ASSERT_TRUE(MakeCard(s.file("inner.img"),
                         WithModules({{"rb3/rb3.ini", "[General]\nForcedVenue = big_club\n"}})));
    r = Sim(s, "--check-card --sd " + s.file("inner.img") + " --json");
    // A configuration file inside the raw-files folder is an accepted place, not a mistake: no
    // warning is given, and the JSON names that file as the source.
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\"source\":\"sd:/rb3/rb3.ini\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"ForcedVenue\":\"big_club\""), std::string::npos) << r.out;

    // A folder named rb3.ini in the root is no configuration file: the one in rb3/ is read.
    ASSERT_TRUE(MakeCard(s.file("folder.img"),
                         WithModules({{"rb3.ini/readme.txt", "a folder"},
                                      {"rb3/rb3.ini", "[General]\nForcedVenue = big_club\n"}})));
    r = Sim(s, "--check-card --sd " + s.file("folder.img"));
    // The folder in the root is passed over without a warning, so the card stays clean.
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\nconfig: read from sd:/rb3/rb3.ini\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nconfig: config.ForcedVenue = \"big_club\"\n"), std::string::npos);

    // A launcher's text is judged, and the card's file is ignored.
    Scratch t;
    ASSERT_TRUE(MakeDisc(
        t.dir, {{"launcher.ini",
                 "; launcher\n[general]\nLogFileAccess = true\n[Events]\nEnableEvents = on\n"},
                {"legacy.ini", "[Wii]\nLegacySDMode = true\n"}}));
    // Uses the card whose configuration was accepted above, so the warning that its file is
    // ignored comes from the launcher's text alone.
    r = Sim(s,
            "--check-card --sd " + s.file("inner.img") + " --launcher " + t.file("launcher.ini"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("\nconfig: read from the launcher's text\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nwarning: config: sd:/rb3/rb3.ini: ignored: the launcher's text is "
                         "the configuration\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\nwarning: config: line 3: unknown key [general] LogFileAccess, "
                         "ignored (section and key names match exactly, case included); did "
                         "you mean [General] LogFileAccess?\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\nwarning: config: line 5: [Events] EnableEvents = \"on\": not a "
                         "boolean; read as off"),
              std::string::npos)
        << r.out;

    // LegacySDMode from a launcher: Korvane never mounts the card, the check still lists
    // it, and the game reads nothing from it.
    ASSERT_TRUE(MakeCard(s.file("legacy.img"), {{"rb3/songs/a.mid", "raw a"}}));
    // The report still gives the file a game path but marks it as not served, one of the two ways
    // in which Mapping::served becomes false.
    r = Sim(s, "--check-card --sd " + s.file("legacy.img") + " --launcher " + t.file("legacy.ini"));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("\nraw: sd:/rb3/songs/a.mid -> songs/a.mid (not served)\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\nwarning: raw: sd:/rb3: LegacySDMode is on: the card is left to the "
                         "game, so the card's one raw file is not served\n"),
              std::string::npos)
        << r.out;
    r = Sim(s, "--sd " + s.file("legacy.img") + " --launcher " + t.file("legacy.ini") +
                   " --read songs/a.mid");
    // Rules out the card as the source and asks nothing more of the read, since no disc is given.
    EXPECT_EQ(r.out.find("sim: read songs/a.mid from sd:"), std::string::npos) << r.out;

    // Numbers of the lines the parser cannot read and of values it cuts, counted past a
    // line longer than the parser's.
    ASSERT_TRUE(
        MakeCard(s.file("lines.img"), {{"rb3.ini", "[Wii]\nNASServer = " + std::string(230, 'h') +
                                                       "\nbroken\n[General]\nLogFileAcess = 1\n"
                                                       "LanguageOverride = english\n"}}));
    r = Sim(s, "--check-card --sd " + s.file("lines.img"));
    EXPECT_EQ(r.status, 1);
    // The warnings that quote the long value are looked for in pieces, which leaves out the middle
    // of the quotation.
    for (const char* expected :
         {"\nwarning: config: line 2: [Wii] NASServer = \"hhh",
          "\": 187 characters, cut to the field's 127: \"hhh",
          "\nwarning: config: line 2: longer than 199 characters: the parser reads its "
          "characters from 200 on (\"hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh\") as a line of "
          "their own\n",
          "\nwarning: config: line 2: cannot be read, neither \"=\" nor \":\" between a key and "
          "its value: \"hhh",
          "\nwarning: config: line 3: cannot be read, neither \"=\" nor \":\" between a key and "
          "its value: \"broken\"\n",
          "\nwarning: config: line 5: unknown key [General] LogFileAcess, ignored (section and "
          "key names match exactly, case included); did you mean [General] LogFileAccess?\n",
          "\nwarning: config: line 6: [General] LanguageOverride = \"english\": 7 characters; "
          "LanguageOverride takes exactly 3 and stays as it was\n"})
        EXPECT_NE(r.out.find(expected), std::string::npos) << expected << "\n" << r.out;

    // An unknown key is shown the known key nearest to it: two letters away (missing or
    // changed) even on the shortest key, in another section or case, three away in a name
    // of nine letters or more; nothing for a shorter name three letters from the shortest
    // key, or for one far from every key.
    ASSERT_TRUE(MakeCard(s.file("near.img"),
                         {{"rb3.ini", "[General]\nLogFilAcess = 1\nTrackSpedMultiplr = 2\n"
                                      "Volume = 3\n[Wii]\nNASServ = x\nNASSirvir = x\n"
                                      "NASSer = x\nNAXXXrver = x\n[Events]\nEnableOrvenet = 1\n"
                                      "[Network]\nenablenatpmp = 1\n"}}));
    r = Sim(s, "--check-card --sd " + s.file("near.img"));
    EXPECT_EQ(r.status, 1);
    // Line numbers count from the start of the file, section lines included, which is why 5, 10
    // and 12 are missing. LogFilAcess lacks two letters and NASSirvir has two changed, so both get
    // a suggestion. NASSer and NAXXXrver are each three away from NASServer, but the first has six
    // letters and the second nine, so only the second gets one.
    const struct {
        u32 line;
        const char* key;
        const char* near; // "" for no suggestion
    } unknown[] = {
        {2, "[General] LogFilAcess", "[General] LogFileAccess"},
        {3, "[General] TrackSpedMultiplr", "[General] TrackSpeedMultiplier"},
        {4, "[General] Volume", ""},
        {6, "[Wii] NASServ", "[Wii] NASServer"},
        {7, "[Wii] NASSirvir", "[Wii] NASServer"},
        {8, "[Wii] NASSer", ""},
        {9, "[Wii] NAXXXrver", "[Wii] NASServer"}, // three in nine letters
        {11, "[Events] EnableOrvenet", "[Orvenet] EnableOrvenet"},
        {13, "[Network] enablenatpmp", "[Network] EnableNATPMP"},
    };
    for (const auto& u : unknown) {
        std::string line = "\nwarning: config: line " + std::to_string(u.line) + ": unknown key " +
                           u.key + ", ignored (section and key names match exactly, case included)";
        // The newline belongs to the comparison: where no suggestion is expected, the line must
        // end right after the bracket, and an added "did you mean" would fail.
        line += *u.near ? std::string("; did you mean ") + u.near + "?\n" : "\n";
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    }

    // Backslashes and quotes in values and in the warnings about them stay one JSON
    // string each.
    ASSERT_TRUE(MakeCard(s.file("slash.img"),
                         {{"rb3.ini", "[General]\nForcedVenue = C:\\venue\"x\nLogFileAccess = "
                                      "tr\\ue\nRawfilesDir = mods\\\\\n"}}));
    r = Sim(s, "--check-card --json --sd " + s.file("slash.img"));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(isJson(r.out)) << r.out;
    // The card's text is C:\venue"x, and JSON needs a backslash before the backslash and before
    // the quote. The folder name below ends in two backslashes on the card and so in four in the
    // report.
    EXPECT_NE(r.out.find("\"ForcedVenue\":\"C:\\\\venue\\\"x\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"RawfilesDir\":\"mods\\\\\\\\\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[General] LogFileAccess = \\\"tr\\\\ue\\\": not a boolean"),
              std::string::npos)
        << r.out;
}

// A card the console cannot use: exit status 2 with the mount's reason.
TEST(ConsoleSimCheck, UnusableCards) {
    // Each image is spoilt in its own way, and the check has to name that reason and not just
    // report a failed mount. The images are made once and then each is checked twice, as text and
    // as JSON.
    Scratch s;
    ASSERT_TRUE(RunTool("truncate -s 16M '" + s.file("zero.img") + "'"));
    // mkfs.fat makes it, with a warning that it has fewer clusters than FAT32 needs.
    ASSERT_TRUE(RunTool("mkfs.fat -F 32 -C '" + s.file("small32.img") + "' 16384"));
    // A partition table whose one partition holds no FAT volume.
    ASSERT_TRUE(RunTool("truncate -s 16M '" + s.file("table.img") + "'"));
    // Type 83 is a Linux partition, so the table is valid and has its signature but names nothing
    // the console would mount. This must give another reason than the image of zeros, which has no
    // signature at all.
    ASSERT_TRUE(RunTool("printf 'label: dos\\nstart=2048, type=83\\n' | sfdisk -q '" +
                        s.file("table.img") + "'"));
    // mkfs.fat --offset without a count over a first partition of 8 MiB: the volume claims
    // the card's 23 MiB after it.
    ASSERT_TRUE(RunTool("truncate -s 24M '" + s.file("overlap.img") + "'"));
    // In sectors of 512 bytes: the first partition takes 16384, which is 8 MiB, and the second
    // starts right behind it at 2048 + 16384 = 18432. The volume begins 1 MiB into the 24 MiB
    // image, hence the 23 MiB it claims.
    ASSERT_TRUE(RunTool("printf 'label: dos\\nstart=2048, size=16384, type=6\\nstart=18432, "
                        "type=83\\n' | sfdisk -q '" +
                        s.file("overlap.img") + "'"));
    ASSERT_TRUE(RunTool("mkfs.fat --offset 2048 '" + s.file("overlap.img") + "'"));
    // `args` selects the card, and `reason` is looked for in the readable report. The reason for
    // the small FAT32 card is only the start of its message; the rest is compared after the loop.
    struct Row {
        std::string args, reason;
    } rows[] = {
        {"--sd " + s.file("overlap.img"),
         "does not mount: a FAT volume in the partition at sector 2048 that cordvol refuses to "
         "mount: the volume claims 23 MiB but its partition holds 8 MiB: the console would read "
         "and write past the partition's end; format the partition again with its real size\n"},
        {"--sd " + s.file("zero.img"),
         "does not mount: no FAT volume: the first sector is neither a boot sector nor a "
         "partition table (no 55 AA signature)\n"},
        {"--sd " + s.file("small32.img"),
         "does not mount: a FAT volume at the start of the card that cordvol refuses to mount"},
        {"--sd " + s.file("table.img"),
         "does not mount: no FAT volume: the first sector is no FAT boot sector and the "
         "partition table names no FAT partition\n"},
        {"--no-sd", "card: none: no card in the slot\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args);
        SimResult r = Sim(s, "--check-card " + row.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.out.find(row.reason), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\ncheck: the card cannot be used\n"), std::string::npos) << r.out;
        // The configuration is printed even though nothing could be read from a card, so the
        // folder name shown is the default.
        EXPECT_NE(r.out.find("\nconfig: config.RawfilesDir = \"rb3\"\n"), std::string::npos);
        r = Sim(s, "--check-card --json " + row.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(isJson(r.out)) << r.out;
        EXPECT_NE(r.out.find("\"mounted\":false"), std::string::npos) << r.out;
    }
    // With 16 MiB there are 32768 sectors, so even clusters of one sector stay far below the 65525
    // that FAT32 needs. The count itself depends on mkfs.fat and is left out of the comparison;
    // the advice at the end is checked.
    SimResult r = Sim(s, "--check-card --sd " + s.file("small32.img"));
    EXPECT_NE(r.out.find("laid out as FAT32 with only "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("; format a card this small as FAT16 or FAT12\n"), std::string::npos)
        << r.out;
    // The JSON reader above refuses what is not JSON.
    for (const char* bad : {"{\"a\":}", "{\"a\":1,}", "[1 2]", "\"\\x\"", "{} {}", "tru"})
        EXPECT_FALSE(isJson(bad)) << bad;
    // Options that run the game do not mix with the check.
    r = Sim(s, "--check-card --no-sd --read a.mid");
    // Status 2 means wrong options as well as a card that cannot be used.
    EXPECT_EQ(r.status, 2);
    // A check that cannot run is not a card with warnings.
    r = Sim(s, "--check-card --no-sd --modules " + s.file("nowhere"));
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    // Nothing may be printed here, since a partial report could be taken for a result.
    EXPECT_EQ(r.out, "");
    r = Sim(s, "--no-sd --json");
    EXPECT_EQ(r.status, 2);
    // rfind from position 0 tests the start of the text, so this must be the first message on
    // standard error.
    EXPECT_EQ(r.err.rfind("console-sim: --json: needs --check-card\n", 0), 0u) << r.err;
}

// A card image cut short of its volume: the console's mount, which does not know the
// card's size, takes it; the check says what lies past the card's end.
TEST(ConsoleSimCheck, AVolumePastTheCardsEndIsAWarning) {
    Scratch s;
    // 8192 blocks of 1 KiB are the 8 MiB of the message. What mkfs.fat writes lies at the front of
    // the volume, so cutting the image to 4 MiB takes away empty data clusters and leaves the boot
    // sector and the FATs whole.
    ASSERT_TRUE(RunTool("mkfs.fat -C '" + s.file("cut.img") + "' 8192"));
    ASSERT_TRUE(RunTool("truncate -s 4M '" + s.file("cut.img") + "'"));
    const SimResult r = Sim(s, "--check-card --sd " + s.file("cut.img"));
    // The card mounts, so this is the status for warnings and not the 2 of a card that cannot be
    // used.
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("\nwarning: card: the volume claims 8 MiB but the card holds 4 MiB from "
                         "its start: what lies past the card's end cannot be read; the image is "
                         "cut short or was formatted for a larger card\n"),
              std::string::npos)
        << r.out;
}

// The example card of `make run` is clean.
TEST(ConsoleSimCheck, ExampleCardIsClean) {
    Scratch s;
    const std::string image = s.file("sdcard.img");
    ASSERT_TRUE(RunTool("mkfs.fat -F 16 -n KORVANE -C '" + image + "' 32768"));
    // The star stands outside the quotes so that the shell expands it; -s copies the folders with
    // what they hold.
    ASSERT_TRUE(RunTool("mcopy -s -i '" + image + "' " + KRVN_SOURCE_DIR "/examples/sdcard/* ::/"));
    // make run puts the module files of the build on its card.
    ASSERT_TRUE(RunTool("mmd -i '" + image + "' ::modules && mcopy -i '" + image +
                        "' " KRVN_MODULE_DIR "/*.mod ::modules/"));
    SimResult r =
        Sim(s, "--check-card --sd " + image + " --disc " KRVN_SOURCE_DIR "/examples/disc");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\nraw: sd:/rb3/songs/korvane/korvane.dta -> songs/korvane/korvane.dta "
                         "(replaces a disc file)\n"),
              std::string::npos)
        << r.out;
    // "check: clean" and its newline are 13 characters, so this compares the very end of the
    // report.
    EXPECT_EQ(r.out.substr(r.out.size() - 13), "check: clean\n") << r.out;
}

// ---- the usual mistakes, each on a card made from scratch ----

// The folder entry of the 8.3 name `name11` points past the volume's last cluster.
bool damageFolder(const std::string& image, const std::string& name11) {
    // Works on the bytes of a FAT directory entry: an 11-byte name padded with spaces, then the
    // attribute byte, which is 0x10 for a folder. Searching for both together passes over the same
    // letters elsewhere unless that byte follows them. False means the entry was not found or the
    // image could not be written.
    std::string b = Slurp(image);
    const size_t at = b.find(name11 + "\x10");
    if (at == std::string::npos)
        return false;
    // Bytes 26 and 27 hold the low half of the first cluster, low byte first, so F0 FF is 0xFFF0 =
    // 65520, the number the report must name. It lies below the end-of-chain marks, which start at
    // 0xFFF8.
    b[at + 26] = (char)0xF0;
    b[at + 27] = (char)0xFF;
    return WriteBytes(image, b);
}

// The folder entry of the 8.3 name `name11` names the first cluster of folder `ancestor11`,
// which holds it: the tree loops.
bool loopFolder(const std::string& image, const std::string& name11,
                const std::string& ancestor11) {
    // Finds both folders by name and attribute, as damageFolder does. Both entries have to exist
    // before anything is changed; otherwise the image is left as it was.
    std::string b = Slurp(image);
    const size_t at = b.find(name11 + "\x10"), to = b.find(ancestor11 + "\x10");
    if (at == std::string::npos || to == std::string::npos)
        return false;
    // Copying these two bytes copies the whole cluster number on FAT12 and FAT16. A FAT32 entry
    // keeps the upper half in bytes 20 and 21, so this is meant for the smaller types.
    b[at + 26] = b[to + 26];
    b[at + 27] = b[to + 27];
    return WriteBytes(image, b);
}

// One row of the table: a way to make the card, and what both forms of the report must say about
// it.
struct Mistake {
    const char* name;
    // Gets the scratch folder for helper files and the path at which the image has to be created.
    // It returns false when a step fails, which ends the test at that row.
    std::function<bool(const Scratch&, const std::string&)> make;
    std::multiset<std::string> kinds; // every warning kind, or the problem of an unusable card
    // The exit status, or -1 where the mount may either refuse the volume (2) or take it and leave
    // the check to warn (1).
    int status;
    std::string line; // a line (or its start) the readable report must hold
    // Appended directly to the image's path on the command line, so it has to start with a space.
    const char* args = "";
};

const std::string kSong = "[General]\nLogFileAccess = true\n";

// Units differ between the tools: sfdisk and --offset count sectors of 512 bytes, the size given
// to mkfs.fat counts KiB, and mcopy's @@ counts bytes. So the second partition at sector 67584 is
// @@34603008. On the 3 GiB card the partition starts at 8192 sectors, or 4 MiB, and 3145728 - 4096
// = 3141632 KiB remain; in clusters of 64 KiB that is at most 49088, and 49080 are left once the
// volume's own tables are taken off.
std::vector<Mistake> allMistakes() {
    // Makes a card from a list of files plus the modules, so that a row shows its own mistake and
    // not four missing modules as well.
    auto card = [](FileList files, u32 mib = 40) {
        // Captures by value: the function is called after allMistakes has returned, when its
        // parameters and local strings are gone.
        return [files, mib](const Scratch&, const std::string& image) {
            return MakeCard(image, WithModules(files), mib);
        };
    };
    // Makes a card with shell commands in which IMG stands for the image and DIR for the scratch
    // folder. The commands are joined with &&, so a failing step fails the row.
    auto shell = [](std::string commands) {
        return [commands](const Scratch& s, const std::string& image) {
            std::string c = commands;
            for (size_t at; (at = c.find("IMG")) != std::string::npos;)
                c.replace(at, 3, "'" + image + "'");
            for (size_t at; (at = c.find("DIR")) != std::string::npos;)
                c.replace(at, 3, "'" + s.dir + "'");
            return RunTool(c);
        };
    };
    // The content of the file whose chain gets broken. The same string goes to MakeCard and to
    // BreakChain, and its length is the 100000 bytes named in the warning.
    const std::string big = Pattern(100000, 7);
    // FF FE is the byte-order mark of little-endian UTF-16. Adding a zero byte after each
    // character is the whole conversion, which holds because kSong is plain ASCII.
    std::string utf16 = "\xFF\xFE";
    for (char c : kSong)
        utf16 += c, utf16 += '\0';
    // The same text without the two bytes of the mark, so the check has to recognise the encoding
    // from the content.
    std::string utf16Bare = utf16.substr(2);
    return {
        {"clean", card({{"rb3.ini", kSong}, {"rb3/songs/a/a.mid", "a"}}), {}, 0, "check: clean\n"},
        {"an empty card",
         shell("mkfs.fat -F 16 -C IMG 32768"),
         {"changes-nothing", "module-missing", "module-missing", "module-missing",
          "module-missing"},
         1,
         "warning: card: this card changes nothing in the game: Korvane finds no rb3.ini and "
         "no raw file it serves\n"},
        {"no module files",
         [](const Scratch&, const std::string& image) {
             // Built without WithModules on purpose: the four warnings are the subject of this
             // row.
             return MakeCard(image, {{"rb3.ini", kSong}}, 40);
         },
         {"module-missing", "module-missing", "module-missing", "module-missing"},
         1,
         "warning: module: Korvane.mod: not on the card: copy " KRVN_MODULE_DIR
         "/Korvane.mod to the folder your module loader loads modules from\n"},
        {"another version of a module",
         [](const Scratch&, const std::string& image) {
             FileList files = WithModules({{"rb3.ini", kSong}});
             // The file keeps its size, so the difference can be seen only by comparing the
             // content. Index 1 is right as long as the card has a single file before the modules.
             files[1].second[100] ^= 1; // Korvane.mod, one bit changed
             return MakeCard(image, files, 40);
         },
         {"module-differs"},
         1,
         "warning: module: sd:/modules/Korvane.mod: differs from " KRVN_MODULE_DIR
         "/Korvane.mod, which this check ran: another version of Korvane.mod\n"},
        {"a module copied in text mode",
         [](const Scratch&, const std::string& image) {
             FileList files = WithModules({{"rb3.ini", kSong}});
             // The copy grows by one byte for every LF in the module. It must be told apart from
             // the row above, since the advice differs: copy again in binary mode, not look for
             // another version.
             std::string converted;
             for (char c : files[1].second) { // Korvane.mod, as FTP's ASCII mode writes it
                 if (c == '\n')
                     converted += '\r';
                 converted += c;
             }
             files[1].second = converted;
             return MakeCard(image, files, 40);
         },
         {"module-text-copy"},
         1,
         "warning: module: sd:/modules/Korvane.mod: a copy in text mode of " KRVN_MODULE_DIR
         "/Korvane.mod (FTP's ASCII mode puts a CR before every LF byte), which the module "
         "loader cannot load: copy it again in binary mode\n"},
        {"rb3.ini.txt",
         card({{"rb3.ini.txt", kSong}}),
         {"config-name", "changes-nothing"},
         1,
         "warning: config: sd:/rb3.ini.txt: not read: the configuration file is named rb3.ini "
         "(any case); Windows hides the extension .txt, so this file shows as \"rb3.ini\" "
         "there: rename it with file name extensions shown\n"},
        {"rb3.in in rb3/",
         card({{"rb3/rb3.in", kSong}, {"rb3/songs/a/a.mid", "a"}}),
         {"config-name"},
         1,
         "warning: config: sd:/rb3/rb3.in: not read: the configuration file is named rb3.ini "
         "(any case); rename it to rb3.ini\n"},
        {"RB3.INI is fine", card({{"RB3.INI", kSong}}), {}, 0, "config: read from sd:/rb3.ini\n"},
        {"bare exFAT",
         shell("truncate -s 64M IMG && mkfs.exfat IMG"),
         {"exfat"},
         2,
         "does not mount: no FAT volume: the card holds exFAT, which the console cannot read: "
         "format the card as FAT32 (FAT16 for a card of 2 GiB or less)\n"},
        {"exFAT in an MBR partition of type 07",
         shell("truncate -s 64M IMG && printf 'label: dos\\nstart=2048, type=7\\n' | sfdisk -q "
               "IMG && truncate -s 63M DIR/part && mkfs.exfat DIR/part && dd if=DIR/part of=IMG "
               "bs=512 seek=2048 conv=notrunc"),
         {"exfat"},
         2,
         "does not mount: no FAT volume: partition 1 (type 0x07) holds exFAT, which the "
         "console cannot read: format the card as FAT32"},
        {"FAT32 with 64 KiB clusters on a 3 GiB card",
         shell("truncate -s 3G IMG && printf 'label: dos\\nstart=8192, type=c\\n' | sfdisk -q "
               "IMG && mkfs.fat -F 32 -s 128 --offset 8192 IMG 3141632"),
         {"refused-volume"},
         2,
         "laid out as FAT32 with only 49080 clusters, fewer than the 65525 a FAT32 volume has; "
         "its clusters of 64 KiB are too large for its size: format it again as FAT32 with "
         "clusters of 32 KiB or less (the formatter's default)\n"},
        {"an image cut short before its partition",
         shell("truncate -s 64M IMG && printf 'label: dos\\nstart=2048, type=c\\n' | sfdisk -q "
               "IMG && truncate -s 1M IMG"),
         {"cut-short"},
         2,
         "does not mount: no FAT volume: partition 1 (type 0x0C) starts at sector 2048, past "
         "the end of the card (1 MiB): the image is cut short, or its partition table was made "
         "for a larger card\n"},
        {"FAT32 in an extended partition of type 05",
         shell("truncate -s 64M IMG && printf 'label: dos\\nstart=2048, type=5\\nstart=4096, "
               "type=c\\n' | sfdisk -q IMG && mkfs.fat -F 32 --offset 4096 IMG 60000"),
         {"extended-type"},
         2,
         "does not mount: no FAT volume: partition 1 is an extended partition of type 0x05, "
         "which the console does not look into (it follows only type 0x0F): make the FAT "
         "partition a primary one, or give the extended partition type 0x0F\n"},
        {"FAT32 behind a GPT",
         shell("truncate -s 64M IMG && printf 'label: gpt\\nstart=2048\\n' | sfdisk -q IMG && "
               "mkfs.fat -F 32 --offset 2048 IMG 60000"),
         {"gpt"},
         2,
         "does not mount: no FAT volume: the card has a GPT partition table (GUID Partition "
         "Map), which the console cannot read: partition it with an MBR (DOS) table and format "
         "one FAT32 partition (FAT16 for a card of 2 GiB or less)\n"},
        {"rb3.ini and songs on the second partition",
         shell(
             "truncate -s 200M IMG && printf 'label: dos\\nstart=2048, size=65536, "
             "type=e\\nstart=67584, type=c\\n' | sfdisk -q IMG && mkfs.fat -F 16 --offset 2048 "
             "IMG 32768 && mkfs.fat -F 32 --offset 67584 IMG 171008 && mkdir -p DIR/c/rb3/songs/a "
             "&& echo a > DIR/c/rb3/songs/a/a.mid && echo '[General]' > DIR/c/rb3.ini && "
             "mcopy -s -i IMG@@34603008 DIR/c/* ::/"),
         {"other-partition", "changes-nothing", "module-missing", "module-missing",
          "module-missing", "module-missing"},
         1,
         "warning: card: partition 2: at sector 67584, FAT with /rb3.ini and 1 file below /rb3: "
         "never read, the console uses only partition 1 (the first FAT one); move what it holds "
         "there, or make the card one FAT32 partition\n"},
        {"rb3.ini saved as UTF-16",
         card({{"rb3.ini", utf16}, {"rb3/songs/a/a.mid", "a"}}),
         {"utf16"},
         1,
         "warning: config: sd:/rb3.ini: saved as UTF-16 (little-endian, with a byte-order mark; "
         "Notepad's \"Unicode\"), which the module cannot read: none of its keys apply; save it "
         "as UTF-8 (in Notepad: Save as, Encoding UTF-8)\n"},
        {"UTF-16 without a byte-order mark",
         card({{"rb3.ini", utf16Bare}, {"rb3/songs/a/a.mid", "a"}}),
         {"utf16"},
         1,
         "warning: config: sd:/rb3.ini: saved as UTF-16 (little-endian, without a byte-order "
         "mark)"},
        {"songs outside the raw-file folder",
         card({{"rb3.ini", kSong}, {"songs/x/x.mid", "x"}, {"songs/x/x.mogg", "x"}}),
         {"songs-outside"},
         1,
         "warning: raw: sd:/songs: 2 song files (.mid, .mogg, .dta, .png_wii, .milo_wii) outside "
         "the raw-file folder sd:/rb3: the game never reads them; move sd:/songs into sd:/rb3 "
         "(sd:/rb3/songs)\n"},
        {"a song folder without songs/",
         card(
             {{"rb3.ini", kSong}, {"rb3/mysong/mysong.mogg", "x"}, {"rb3/mysong/mysong.mid", "x"}}),
         {"song-layout"},
         1,
         "warning: raw: sd:/rb3/mysong: 2 song files (.mid, .mogg) the game never asks for: it "
         "reads songs below sd:/rb3/songs/; move sd:/rb3/mysong to sd:/rb3/songs/mysong\n"},
        {"a broken chain",
         [big](const Scratch& s, const std::string& image) {
             // The card is made first and then damaged in place; && keeps BreakChain from running
             // on an image that was not made.
             return MakeCard(image, WithModules({{"rb3/songs/big/big.mogg", big}}), 40) &&
                    BreakChain(image, big);
         },
         {"broken-chain", "read-failed"},
         1,
         "warning: raw: sd:/rb3/songs/big/big.mogg: broken chain at byte 67584: the game can "
         "read only the first 67584 of its 100000 bytes",
         " --deep"},
        {"a damaged folder entry",
         [](const Scratch&, const std::string& image) {
             // The undamaged folder a keeps one served file on the card, so "changes-nothing" must
             // not appear beside the damaged one. The name is ZZ and nine spaces, the full 11
             // bytes of the entry.
             return MakeCard(
                        image,
                        WithModules({{"rb3/songs/a/a.mid", "a"}, {"rb3/songs/zz/zz.mid", "z"}}),
                        40) &&
                    damageFolder(image, "ZZ         ");
         },
         {"folder-unreadable"},
         1,
         "warning: card: sd:/rb3/songs/zz: the folder cannot be read: its entry names cluster "
         "65520, outside the volume's clusters 2 to "},
        {"a folder entry that loops back to its ancestor",
         [](const Scratch&, const std::string& image) {
             // After this, sd:/rb3/songs/a shows the content of rb3 again, and so songs and a once
             // more, without an end unless the check notices the repeated cluster. The only song
             // is out of reach, which is why "changes-nothing" is expected too.
             return MakeCard(image, WithModules({{"rb3/songs/a/a.mid", "a"}}), 40) &&
                    loopFolder(image, "A          ", "RB3        ");
         },
         {"folder-loop", "changes-nothing"},
         1,
         "warning: card: sd:/rb3/songs/a: the folder's entry names cluster "},
        {"a volume larger than its partition",
         shell("truncate -s 128M IMG && printf 'label: dos\\nstart=2048, size=65536, "
               "type=e\\nstart=67584, type=83\\n' | sfdisk -q IMG && mkfs.fat -F 16 --offset 2048 "
               "IMG"),
         {"volume-too-large"},
         -1,
         "the volume claims 127 MiB but its partition holds 32 MiB"},
        {"an image cut short",
         shell("mkfs.fat -F 16 -C IMG 40000 && truncate -s 420K IMG"),
         {"volume-too-large"},
         -1,
         "the volume claims 39.1 MiB but the card holds 420.0 KiB from its start"},
    };
}

// Each mistake gives its warning (and only the warnings it should), in words a song author
// can act on; the clean card gives none. Cards too large for their medium are refused by
// the mount or warned about: both name the sizes.
TEST(ConsoleSimCheck, UsualMistakesAreNamedWithTheirFix) {
    for (const Mistake& m : allMistakes()) {
        SCOPED_TRACE(m.name);
        // A new folder for each row, so helper files such as DIR/part do not meet those of another
        // row.
        Scratch s;
        const std::string image = s.file("card.img");
        ASSERT_TRUE(m.make(s, image));
        // The text run is used for the wording and the JSON run for the exact set of kinds; both
        // must end with the same status.
        SimResult text = Sim(s, "--check-card --sd " + image + m.args);
        SimResult json = Sim(s, "--check-card --json --sd " + image + m.args);
        EXPECT_NE(text.out.find(m.line), std::string::npos) << m.line << "\n" << text.out;
        EXPECT_TRUE(isJson(json.out)) << json.out;
        EXPECT_EQ(json.status, text.status);
        if (m.status == -1) {
            // Either the mount refuses the volume, or it mounts and the check warns.
            const bool refused = text.status == 2;
            // Status 2 is the refusal and 1 the warning; a clean result is wrong in both cases.
            EXPECT_TRUE(refused || text.status == 1) << text.out;
            if (refused)
                EXPECT_NE(json.out.find("\"problem\":\"refused-volume\""), std::string::npos);
            else
                EXPECT_EQ(kindsIn(json.out).count("volume-too-large"), 1u) << json.out;
            // Rows with -1 stop here, because the exact kinds depend on which of the two ways was
            // taken.
            continue;
        }
        EXPECT_EQ(text.status, m.status) << text.out;
        // A card that cannot be used is described by one "problem" and not by a list of warnings,
        // so such a row has exactly one entry in `kinds`, and begin() relies on that.
        if (m.status == 2)
            EXPECT_NE(json.out.find("\"problem\":\"" + *m.kinds.begin() + "\""), std::string::npos)
                << json.out;
        else
            EXPECT_EQ(kindsIn(json.out), m.kinds) << json.out;
    }
}

// The report says what the card does; the raw files come sorted by game path, with the
// count of each folder first, whatever their order on the card.
TEST(ConsoleSimCheck, WhatTheCardDoesAndASortedListing) {
    Scratch s;
    // The files are given out of order. The folder B is in upper case to show what the sorting
    // goes by: as a game path it is songs/b and belongs between a and c, while a comparison of the
    // card's own spelling would put it before a.
    ASSERT_TRUE(MakeCard(s.file("card.img"), WithModules({{"rb3.ini", kSong},
                                                          {"rb3/songs/c/c.mid", "c"},
                                                          {"rb3/ui/b.dta", "b"},
                                                          {"rb3/songs/a/a.mid", "a"},
                                                          {"rb3/songs/B/b.mid", "b"}})));
    SimResult r = Sim(s, "--check-card --deep --sd " + s.file("card.img"));
    EXPECT_EQ(r.status, 0) << r.out;
    // One piece of text covers the total, the folder counts and the files, so nothing may stand
    // between these lines.
    EXPECT_NE(r.out.find("raw: 4 files in sd:/rb3\n"
                         "raw: folder songs: 3 files\n"
                         "raw: folder ui: 1 file\n"
                         "raw: sd:/rb3/songs/a/a.mid -> songs/a/a.mid\n"
                         "raw: sd:/rb3/songs/B/b.mid -> songs/b/b.mid\n"
                         "raw: sd:/rb3/songs/c/c.mid -> songs/c/c.mid\n"
                         "raw: sd:/rb3/ui/b.dta -> ui/b.dta\n"),
              std::string::npos)
        << r.out;
    // The four raw files hold one byte each. The time that follows is different in every run and
    // is not compared.
    EXPECT_NE(r.out.find("\ndeep: the game read 4 bytes of the served raw files in "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\ndoes: the card mounts (FAT16); the configuration is read from "
                         "sd:/rb3.ini; 4 raw files serving 4 game paths\ncheck: clean\n"),
              std::string::npos)
        << r.out;
    // Each module must be found at its place on the card and be the same as the file the check
    // itself ran.
    for (const char* name : {"Korvane", "cordvol", "mirrok", "tamberl"})
        EXPECT_NE(r.out.find(std::string("\nmodule: ") + name + ".mod at sd:/modules/" + name +
                             ".mod: the same as the one this check ran\n"),
                  std::string::npos)
            << r.out;
}

// The check never writes the card: a FAT32 card whose FS information sector holds a free
// count of 0, which a mount rebuilds, is byte for byte the same afterwards; the same card
// booted without --check-card is rewritten, so the comparison can see a write.
TEST(ConsoleSimCheck, NeverWritesTheCard) {
    Scratch s;
    const std::string image = s.file("card.img"), booted = s.file("booted.img");
    // FAT32 is needed, as the smaller FAT types have no FS information sector.
    ASSERT_TRUE(MakeCard(image, WithModules({{"rb3.ini", kSong}, {"rb3/songs/a/a.mid", "a"}}), 40,
                         "-F 32"));
    std::string bytes = Slurp(image);
    // The 16-bit number at byte 0x30 of the boot sector says which sector holds the FS
    // information. Its free count is the 4 bytes at 488, so with sector 1 these are the bytes 1000
    // to 1003. The offsets count from the start of the image, where the volume begins.
    const u32 fsInfo = Le16At(bytes, 0x30);
    for (u32 i = 0; i < 4; i++)
        bytes[fsInfo * 512 + 488 + i] = 0;
    ASSERT_TRUE(WriteBytes(image, bytes));
    // Both images start from the same bytes, and `bytes` keeps them for the comparisons after the
    // runs.
    ASSERT_TRUE(WriteBytes(booted, bytes));
    SimResult r = Sim(s, "--check-card --deep --sd " + image);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Compared with == inside EXPECT_TRUE, because EXPECT_EQ would print both 40 MiB images on a
    // failure.
    EXPECT_TRUE(Slurp(image) == bytes) << "the check wrote the card";
    r = Sim(s, "--sd " + booted + " --read songs/a/a.mid");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(Slurp(booted) == bytes) << "a mount no longer rebuilds the free count";
}

// A read-only loop device over an image, detached when the object goes; `name` is empty
// when the machine gives none.
struct LoopDevice {
    // The device's path as losetup printed it, without the newline.
    std::string name;
    // Attaches the image at once. A machine without loop devices is no error here: `name` stays
    // empty, and the test decides what to do. `options` goes into the command unquoted, so it may
    // hold an option with its value or nothing.
    LoopDevice(const Scratch& s, const std::string& image, const std::string& options) {
        const std::string attach = "losetup --find --show --read-only " + options + " '" + image +
                                   "' >'" + s.file("loop") + "' 2>/dev/null";
        // --show prints the device that --find chose, and the shell writes that to a file of the
        // scratch folder.
        if (system(attach.c_str()) == 0) {
            name = Slurp(s.file("loop"));
            // When nothing but newlines came back, find_last_not_of gives npos, and npos + 1 is 0,
            // so the name ends up empty.
            name.erase(name.find_last_not_of("\n") + 1);
        }
    }
    ~LoopDevice() {
        // Detaches only what was attached. The object has to go before the Scratch with its image
        // does, which holds when it is declared after it.
        if (!name.empty())
            RunTool("losetup -d " + name);
    }
};

// A card reader's block device: opened read-only, sized by the device. Needs a loop
// device (root); skipped where the machine has none.
TEST(ConsoleSimCheck, BlockDeviceOfACardReader) {
    Scratch s;
    const std::string image = s.file("card.img");
    ASSERT_TRUE(MakeCard(image, WithModules({{"rb3.ini", kSong}, {"rb3/songs/a/a.mid", "a"}})));
    // The report on the plain image is the model for the report on the device.
    SimResult fromImage = Sim(s, "--check-card --sd " + image);
    {
        // The block limits the device's life: it is detached before the image is attached a second
        // time with a smaller size. A skip in here leaves the whole test, so the parts below are
        // not tried either.
        LoopDevice device(s, image, "");
        if (device.name.empty())
            GTEST_SKIP() << "no loop device: the block-device path is not tried";
        SimResult fromDevice = Sim(s, "--check-card --sd " + device.name);
        EXPECT_EQ(fromDevice.status, 0) << fromDevice.out << fromDevice.err;
        std::string expected = fromImage.out;
        // The two reports may differ in the path alone. One occurrence is replaced, so the path
        // must appear once in the report.
        expected.replace(expected.find(image), image.size(), device.name);
        EXPECT_EQ(fromDevice.out, expected);
    }
    {
        // The device's own size counts: a reader that shows less of the card than the
        // volume claims gets the warning (while the mount takes the volume; the reason of
        // its refusal once it does not).
        LoopDevice device(s, image, "--sizelimit 8388608");
        // The first device could be attached, so failing now is an error and no reason to skip.
        ASSERT_FALSE(device.name.empty());
        SimResult cut = Sim(s, "--check-card --sd " + device.name);
        // 8388608 bytes are 8 MiB, half of the volume. This part of the wording is common to the
        // warning and to the refusal, so the exit status is left open.
        EXPECT_NE(
            cut.out.find("the volume claims 16 MiB but the card holds 8 MiB from its start: "),
            std::string::npos)
            << cut.out;
    }
    // A character device is no card.
    SimResult r = Sim(s, "--check-card --sd /dev/null");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("console-sim: /dev/null: neither an image file nor a block device\n", 0),
              0u)
        << r.err;
}

// Dolphin cannot run the check; it is refused before anything boots, saying what to do.
TEST(ConsoleSimCheck, DolphinRefusesTheCheckBeforeBooting) {
    Scratch s;
    // An empty card will do, since the refusal comes before its content matters.
    ASSERT_TRUE(MakeCard(s.file("card.img"), {}));
    SimResult r = Sim(s, "--dolphin --check-card --sd " + s.file("card.img"));
    // The status of a check that could not run, the same as for a missing modules folder, and not
    // the 2 of a bad card.
    EXPECT_EQ(r.status, 3);
    // No output means that nothing was started before the options were refused.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "console-sim: --check-card: runs on the console double; drop --dolphin\n");
    r = Sim(s, "--help");
    // The line break and the indentation are compared as well, so a change to the layout of the
    // help text has to be made here too.
    EXPECT_NE(r.out.find("--check-card\n                    runs on the console double only"),
              std::string::npos)
        << r.out;
}

} // namespace
