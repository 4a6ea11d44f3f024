// console-sim --sd, --disc and --read: the read lines name the source and carry the bytes'
// SHA-256, which sha256sum of the same files must match; bad uses end with a message.
#include "tests/rawfiles/rawfiles_fixture.h"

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

} // namespace
