// console-sim --sd, --disc and --read: the read lines name the source and carry the bytes'
// SHA-256, which sha256sum of the same files must match; bad uses end with a message.
#include "tests/korvane/rawfiles/rawfiles_fixture.h"

namespace {

std::string sha256Of(const std::string& path) {
    Scratch t;
    std::string command = "sha256sum '" + path + "' > '" + t.file("sum") + "'";
    EXPECT_EQ(system(command.c_str()), 0);
    std::string sum = Slurp(t.file("sum"));
    return sum.substr(0, 64);
}

TEST(ConsoleSimRead, SourcesAndDigests) {
    Scratch s;
    const std::string raw = Pattern(90000, 3), disc = Pattern(5000, 4);
    // songs/c.mid is a directory on the card: the game is handed its SD path, which then
    // opens the disc file, so the disc is named as the source.
    ASSERT_TRUE(
        MakeCard(s.file("card.img"), {{"rb3/songs/a/a.mogg", raw}, {"rb3/songs/c.mid/x", "x"}}));
    ASSERT_TRUE(
        MakeDisc(s.file("disc"),
                 {{"songs/a/a.mogg", "disc a"}, {"ui/b.dta", disc}, {"songs/c.mid", "disc c"}}));
    ASSERT_TRUE(MakeDisc(s.file("expect"), {{"raw", raw}}));
    SimResult r = Sim(s, "--sd " + s.file("card.img") + " --disc " + s.file("disc") +
                             " --read songs/a/a.mogg --read ui/b.dta --read songs/c.mid");
    EXPECT_NE(r.out.find("sim: read songs/c.mid from disc 6 sha256=" +
                         sha256Of(s.file("disc/songs/c.mid")) + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("sim: read songs/a/a.mogg from sd:/rb3/songs/a/a.mogg 90000 sha256=" +
                         sha256Of(s.file("expect/raw")) + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("sim: read ui/b.dta from disc 5000 sha256=" +
                         sha256Of(s.file("disc/ui/b.dta")) + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("sim: SD slot refused"), std::string::npos) << r.out;

    // A game path with a device prefix other than "sd:/" reaches the card through nothing,
    // raw files off or on: it is a disc path, and the disc has no such file.
    ASSERT_TRUE(MakeCard(s.file("secret.img"), {{"secret.txt", "the card's secret"}}));
    ASSERT_TRUE(MakeDisc(s.file("launchers"),
                         {{"off.ini", "[General]\nDisableRawfiles = 1\nLogFileAccess = 1\n"},
                          {"on.ini", "[General]\nLogFileAccess = 1\n"}}));
    for (const char* launcher : {"off.ini", "on.ini"}) {
        SCOPED_TRACE(launcher);
        r = Sim(s, "--sd " + s.file("secret.img") + " --disc " + s.file("disc") + " --launcher " +
                       s.file("launchers/" + std::string(launcher)) + " --read ab:/secret.txt");
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("[KRVN:MSG] File: ab:/secret.txt (ARK)\n"), std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("sim: read ab:/secret.txt from"), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "console-sim: --read ab:/secret.txt: the game opens no such file\n");
    }

    // A path the game cannot open: the other reads still run, the status says it failed.
    r = Sim(s, "--no-sd --disc " + s.file("disc") + " --read none.dta --read ui/b.dta");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "console-sim: --read none.dta: the game opens no such file\n");
    EXPECT_NE(r.out.find("sim: read ui/b.dta from disc 5000 "), std::string::npos);
    // Without a raw file and without a disc nothing opens.
    r = Sim(s, "--no-sd --read ui/b.dta");
    EXPECT_EQ(r.status, 1);
    r = Sim(s, "--no-sd --disc " + s.file("nowhere"));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("console-sim: " + s.file("nowhere") + ": not a folder\n", 0), 0u);
    r = Sim(s, "--no-sd --read");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("console-sim: --read: needs a game path\n", 0), 0u);
}

// A raw file whose chain ends early on a damaged card: the game opens it and its read
// stops part-way. That is a failed read, said as one, never a missing file, and never a
// digest of the part that was read. The game reads 64 KiB pieces: the piece that crosses
// the break at byte 67584 fails whole, so the game has the first 65536 bytes.
TEST(ConsoleSimRead, ReadThatStopsPartWayIsAFailure) {
    Scratch s;
    const std::string big = Pattern(100000, 12);
    ASSERT_TRUE(MakeCard(s.file("card.img"), {{"rb3/songs/big/big.mogg", big}}, 40));
    ASSERT_TRUE(BreakChain(s.file("card.img"), big));
    ASSERT_TRUE(MakeDisc(s.file("disc"), {{"ui/b.dta", "disc b"}}));
    SimResult r = Sim(s, "--sd " + s.file("card.img") + " --disc " + s.file("disc") +
                             " --read songs/big/big.mogg --read ui/b.dta");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out.find("sim: read songs/big/big.mogg"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "console-sim: --read songs/big/big.mogg: the game's read of "
                     "sd:/rb3/songs/big/big.mogg stops after 65536 of its 100000 bytes\n");
    EXPECT_NE(r.out.find("sim: read ui/b.dta from disc 6 "), std::string::npos) << r.out;
}

// A file larger than any read buffer is read whole: its size and its digest are the
// file's own, as sha256sum gives them.
TEST(ConsoleSimRead, LargeFileWhole) {
    Scratch s;
    const std::string big = Pattern(40000000, 11);
    ASSERT_TRUE(MakeCard(s.file("card.img"), {{"rb3/songs/big/big.mogg", big}}, 64));
    ASSERT_TRUE(MakeDisc(s.file("expect"), {{"big", big}}));
    SimResult r = Sim(s, "--sd " + s.file("card.img") + " --read songs/big/big.mogg");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("sim: read songs/big/big.mogg from sd:/rb3/songs/big/big.mogg 40000000 "
                         "sha256=" +
                         sha256Of(s.file("expect/big")) + "\n"),
              std::string::npos)
        << r.out;
}

// scripts/run-main.sh with the environment `vars`; its output.
std::string runMain(const Scratch& s, const std::string& vars, bool* ok) {
    const std::string command = "cd " KRVN_SOURCE_DIR " && PATH=/usr/sbin:/sbin:$PATH " + vars +
                                " scripts/run-main.sh >'" + s.file("run.out") + "' 2>&1";
    *ok = system(command.c_str()) == 0;
    return Slurp(s.file("run.out"));
}

// make run on a card that grows with what it holds: four songs of more than 32 MiB
// together fit, the game reads them whole; a card named with SD= is used as it is, with
// what was added to it by hand, and READ= names further game paths.
TEST(ConsoleSimRead, MakeRunWithRealSongs) {
    Scratch s;
    std::string files = s.file("sdcard");
    FileList songs = {{"rb3.ini", "[General]\nLogFileAccess = true\n"}};
    for (u32 i = 0; i < 4; i++)
        songs.push_back({"rb3/songs/s" + std::to_string(i) + "/s" + std::to_string(i) + ".mogg",
                         Pattern(12000000, 20 + i)});
    ASSERT_TRUE(MakeDisc(files, songs));
    bool ok;
    std::string out = runMain(s,
                              "CARD_FILES='" + files + "' CARD_IMAGE='" + s.file("card.img") +
                                  "' READ='songs/s0/s0.mogg songs/s3/s3.mogg'",
                              &ok);
    ASSERT_TRUE(ok) << out;
    EXPECT_NE(out.find("run-main: " + s.file("card.img") + " ("), std::string::npos) << out;
    for (u32 i : {0u, 3u}) {
        const std::string name = "s" + std::to_string(i);
        EXPECT_NE(out.find("sim: read songs/" + name + "/" + name + ".mogg from sd:/rb3/songs/" +
                           name + "/" + name + ".mogg 12000000 sha256=" +
                           sha256Of(files + "/rb3/songs/" + name + "/" + name + ".mogg") + "\n"),
                  std::string::npos)
            << out;
    }
    // The card as the user left it: a file added by hand is still there and read.
    ASSERT_TRUE(RunTool("printf hand > '" + s.file("hand") + "' && mcopy -i '" +
                        s.file("card.img") + "' '" + s.file("hand") + "' ::rb3/songs/hand.dta"));
    out = runMain(s, "SD='" + s.file("card.img") + "' READ=songs/hand.dta", &ok);
    EXPECT_TRUE(ok) << out;
    EXPECT_NE(out.find("run-main: the card " + s.file("card.img") + " as it is\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("sim: read songs/hand.dta from sd:/rb3/songs/hand.dta 4 "),
              std::string::npos)
        << out;
}

} // namespace
