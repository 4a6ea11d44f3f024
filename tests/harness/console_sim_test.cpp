// build/bin/console-sim as a user runs it: boots the four module files, refuses bad
// modules and bad options with a clear message and a non-zero exit.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/test_files.h"

namespace {

// Runs the built console-sim through the shell and judges it from outside, by exit status and by
// the text on its two output streams. Each test gets a scratch folder from SetUp, which TearDown
// deletes, and calls run(), which sends both streams to files there and reads them back. The
// refused-module test first builds a module folder with modules_with() and passes it on the
// command line. Messages are matched by prefix or substring, so wording that depends on paths or
// the system can vary.
struct SimResult {
    int status;
    std::string out;
    std::string err;
};

std::string textOf(const std::string& path) {
    std::vector<u8> bytes = read_whole_file(path);
    return std::string(bytes.begin(), bytes.end());
}

class ConsoleSim : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = makeScratchDir();
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override {
        std::string command = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(command.c_str()), 0);
    }
    SimResult run(const std::string& arguments) {
        // The shell redirections truncate both files, so a test that calls run() twice sees just
        // the latest output each time.
        std::string out = dir + "/stdout", err = dir + "/stderr";
        std::string command =
            std::string(KRVN_HOST_BIN) + "/console-sim " + arguments + " >" + out + " 2>" + err;
        // system() waits for the command to end, so both files are complete when textOf() reads
        // them.
        int raw = system(command.c_str());
        // A raw status that is no normal exit, including a failed system() call, becomes -1 and so
        // can't pass as exit code 0.
        return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, textOf(out), textOf(err)};
    }
    // A module folder with the four real files, one of them swapped for a test module.
    std::string modules_with(const char* name, const char* replacement) {
        // The folder name is fixed, so a test must delete the folder before it calls this again.
        // Otherwise a module copied by the previous call would still be there when the next call
        // leaves it out.
        std::string folder = dir + "/modules";
        mkdir(folder.c_str(), 0755);
        for (const char* m : {"mirrok", "cordvol", "tamberl", "Korvane"}) {
            std::string from = std::string(KRVN_MODULE_DIR) + "/" + m + ".mod";
            // A replacement needs a non-null name, because strcmp reads it. The swapped file keeps
            // the real module's file name, so the program looks for it in the usual place.
            if (replacement && strcmp(m, name) == 0)
                from = std::string(KRVN_TEST_MODULE_DIR) + "/" + replacement + ".mod";
            if (!replacement && name && strcmp(m, name) == 0)
                continue; // left out
            // EXPECT rather than ASSERT, since a fatal assertion returns without a value and can't
            // be used in a function that returns a string.
            EXPECT_TRUE(copy_file(from, folder + "/" + m + ".mod")) << from;
        }
        return folder;
    }
    std::string dir;
};

// Splits at newlines and drops them. "a\nb" and "a\nb\n" both give a and b; empty lines in the
// middle are kept, and empty text gives no lines.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        // An unterminated last line runs to the end of the text; the next start is then past the
        // end and the loop stops.
        if (nl == std::string::npos)
            nl = text.size();
        lines.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return lines;
}

TEST_F(ConsoleSim, BootsTheFourModulesWithoutSdCard) {
    SimResult r = run("--no-sd");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> loaded;
    for (const std::string& line : linesOf(r.out)) {
        // The sim's own lines, or the modules' log lines as printed.
        EXPECT_TRUE(line.rfind("sim: ", 0) == 0 || line.rfind("[KRVN:MSG] ", 0) == 0) << line;
        // The prefix is 12 characters long, so the name starts at index 12 and ends before the
        // next space. For "sim: loaded mirrok " that space is at 18, which gives a length of 6.
        if (line.rfind("sim: loaded ", 0) == 0)
            loaded.push_back(line.substr(12, line.find(' ', 12) - 12));
    }
    // Comparing whole vectors checks the load order too, and catches a module that is loaded
    // twice.
    EXPECT_EQ(loaded, (std::vector<std::string>{"mirrok", "cordvol", "tamberl", "Korvane"}));
    EXPECT_NE(r.out.find("sim: start-up done, 1 frame run\n"), std::string::npos) << r.out;
}

TEST_F(ConsoleSim, RunsTheRequestedFrames) {
    SimResult r = run("--no-sd --frames 3");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("sim: start-up done, 3 frames run\n"), std::string::npos) << r.out;
}

TEST_F(ConsoleSim, RefusedModuleIsNamedAndFailsTheRun) {
    struct Row {
        const char* slot;
        const char* replacement; // null: the file is missing
        const char* reason;
    } rows[] = {
        {"Korvane", "tm_wrong_game", "game pattern \"SZBP\" does not match"},
        {"tamberl", "tm_unresolved", "unresolved symbol krvn_no_such_function"},
        {"cordvol", nullptr, "cannot open"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.slot);
        std::string folder = modules_with(row.slot, row.replacement);
        SimResult r = run("--no-sd --modules '" + folder + "'");
        EXPECT_NE(r.status, 0);
        std::string file = folder + "/" + row.slot + ".mod: ";
        EXPECT_NE(r.err.find("console-sim: " + file), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(row.reason), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("sim: start-up done"), std::string::npos) << r.out;
        // Clears the folder for the next row: its module set must not inherit files from this one.
        std::string command = "rm -rf '" + folder + "'";
        ASSERT_EQ(system(command.c_str()), 0);
    }
}

TEST_F(ConsoleSim, BadOptionsAreRefusedBeforeBooting) {
    struct Row {
        const char* arguments;
        const char* message;
    } rows[] = {
        {"--bogus", "console-sim: --bogus: unknown option"},
        {"--frames", "console-sim: --frames: needs a number"},
        {"--frames x", "console-sim: --frames: not a frame count"},
        {"--frames -1", "console-sim: --frames: not a frame count"},
        {"--modules", "console-sim: --modules: needs a folder"},
        {"--sd a.img --no-sd", "console-sim: --sd: cannot be combined with --no-sd"},
        {"--launcher /nonexistent/launcher.ini", "console-sim: /nonexistent/launcher.ini: "},
        {"--sd /nonexistent/card.img", "console-sim: /nonexistent/card.img: no such SD card"},
        {"--disc /nonexistent/disc", "console-sim: /nonexistent/disc: not a folder"},
    };
    for (const Row& row : rows) {
        SimResult r = run(row.arguments);
        EXPECT_NE(r.status, 0) << row.arguments;
        // rfind at position 0 is a prefix test: the message must open the error output, while a
        // reason after it, as for the launcher file, stays free.
        EXPECT_EQ(r.err.rfind(row.message, 0), 0u) << row.arguments << ": " << r.err;
        EXPECT_EQ(r.out.find("sim: loaded"), std::string::npos) << row.arguments;
    }
}

TEST_F(ConsoleSim, LauncherTextMustFitKorvanesBuffer) {
    std::string file = dir + "/launcher.ini";
    // 4096 bytes is the smallest size over the limit of 4095 named in the message.
    ASSERT_TRUE(write_whole_file(file, std::vector<u8>(4096, 'x')));
    SimResult r = run("--no-sd --launcher '" + file + "'");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("longer than 4095 bytes"), std::string::npos) << r.err;

    const char text[] = "[Settings]\nUnlockClothing = 1\n";
    // The length leaves out the literal's closing null byte, so the file holds text only.
    ASSERT_TRUE(write_whole_file(file, std::vector<u8>(text, text + sizeof text - 1)));
    r = run("--no-sd --launcher '" + file + "'");
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(ConsoleSim, ReadOfAPathTheDiscDoesNotHaveFails) {
    SimResult r = run("--no-sd --read /songs/none.mid");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("console-sim: --read /songs/none.mid: "), std::string::npos) << r.err;
    // Start-up still has to finish here; the failed read turns up in the exit status and the error
    // text.
    EXPECT_NE(r.out.find("sim: start-up done"), std::string::npos) << r.out;
}

TEST_F(ConsoleSim, EmulatorModeBoots) {
    SimResult r = run("--no-sd --emulator --frames 2");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("sim: start-up done, 2 frames run\n"), std::string::npos) << r.out;
}

TEST_F(ConsoleSim, HelpNamesEveryOption) {
    SimResult r = run("--help");
    EXPECT_EQ(r.status, 0);
    // The two leading spaces keep "--no-sd" from counting as "--sd", and the trailing space rules
    // out a longer option that merely begins the same way.
    for (const char* option : {"--modules", "--frames", "--sd", "--no-sd", "--launcher",
                               "--emulator", "--disc", "--print-config", "--read", "--play"})
        EXPECT_NE(r.out.find(std::string("  ") + option + " "), std::string::npos) << option;
}

} // namespace
