// Raw-file lookup cost on the console double: SD commands the card receives per NewFile
// call with 2,000 files in rb3/songs/, right after start-up (cold cache) and for the same
// paths again (warm cache), for files that exist and for one that does not.
#include "tests/korvane/rawfiles/rawfiles_fixture.h"

#include "console/sdio.h"
#include "game/game.h"
#include "harness/boot.h"

namespace {

enum : u32 { FILES = 2000, PROBES = 20 };

struct Pass {
    u32 commands; // every SD command the card received
    u32 reads;    // of them, read commands (17 and 18)
    u32 blocks;   // sectors those read
    u32 lookups;
};

Pass countPass() {
    SdCounters c = sd_model_counters();
    Pass p = {0, c.commands[17] + c.commands[18], c.blocksRead, 0};
    for (u32 v : c.commands)
        p.commands += v;
    return p;
}

// Commands of `count` NewFile calls; every call must find its raw file (or none).
Pass lookupPass(const std::vector<std::string>& paths, bool exists) {
    Pass before = countPass();
    for (const std::string& p : paths) {
        u32 file = boot_call(GAME_NEW_FILE, Address(p.c_str()), 0);
        EXPECT_EQ(file != 0, exists) << p;
        if (file) {
            EXPECT_EQ(std::string(game_file_path(file)).rfind("sd:/rb3/songs/", 0), 0u) << p;
            game_close_file(file);
        }
    }
    Pass after = countPass();
    return {after.commands - before.commands, after.reads - before.reads,
            after.blocks - before.blocks, (u32)paths.size()};
}

// "0042_song.mid": a long name of its own per file. The number leads, so that mcopy's
// numeric-tail search for the short aliases finds a free tail at once; names that share
// their first six characters ("song_42.mid") make it try one tail after another, which
// took 21 s for the 2,000 here.
std::string songName(u32 number) {
    char name[32];
    snprintf(name, sizeof name, "%04u_song.mid", number);
    return name;
}

void printReport(const char* what, Pass p) {
    printf("bench: %-30s lookups %3u: commands %4u (%.2f each), read commands %4u, sectors "
           "%5u\n",
           what, p.lookups, p.commands, (double)p.commands / p.lookups, p.reads, p.blocks);
}

TEST(LookupBench, TwoThousandSongs) {
    Scratch s;
    std::string songs = s.file("songs");
    ASSERT_TRUE(RunTool("mkdir -p '" + songs + "'"));
    for (u32 i = 0; i < FILES; i++) {
        std::string name = songs + "/" + songName(i);
        FILE* f = fopen(name.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fprintf(f, "song %u\n", i);
        fclose(f);
    }
    std::string image = s.file("card.img");
    ASSERT_TRUE(MakeCard(image, {{"rb3/readme.txt", "raw files"}}, 64));
    ASSERT_TRUE(RunTool("mcopy -s -i '" + image + "' '" + songs + "' ::rb3/"));
    Boot({image, "", nullptr});
    ASSERT_EQ(KorvaneMounted(), 1);

    std::vector<std::string> present, missing = {"songs/absent.mid"};
    for (u32 i = 0; i < PROBES; i++)
        present.push_back("songs/" + songName(i * (FILES / PROBES) + 7));
    Pass cold = lookupPass(present, true);
    Pass warm = lookupPass(present, true);
    // A fresh start-up: the missing file's lookup scans the whole directory.
    Boot({image, "", nullptr});
    Pass missCold = lookupPass(missing, false);
    Pass missWarm = lookupPass(missing, false);
    printReport("existing files, cold cache", cold);
    printReport("same files again, warm cache", warm);
    printReport("missing file, first lookup", missCold);
    printReport("missing file, again", missWarm);
    // The card's whole directory fits the cache: a warm lookup reaches the card no more.
    EXPECT_EQ(warm.commands, 0u);
    EXPECT_EQ(missWarm.commands, 0u);
    EXPECT_GT(cold.commands, 0u) << "a cold lookup reads the directory from the card";
}

} // namespace
