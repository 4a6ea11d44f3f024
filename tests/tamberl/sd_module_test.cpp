// The shipped module files mirrok, cordvol and tamberl, loaded by the loader double:
// SD_Mount of the loaded tamberl mounts an mkfs.fat image through the loaded mirrok's
// __io_wiisd and the SD slot model, with cordvol's FAT_partition_constructor.
#include "console/sdio.h"
#include "cordvol/partition.h"
#include "harness/boot.h"
#include "harness/loader.h"
#include "tests/mirrok/sd_fixture.h"

#include <sys/wait.h>

#include <string>

namespace {

// mkfs.fat often sits in an sbin folder that is not on a user's path, so those folders are put in
// front. All output is dropped; a false result is the sole sign of failure.
bool run(const std::string& command) {
    std::string line = "PATH=/usr/sbin:/sbin:$PATH " + command + " >/dev/null 2>&1";
    return system(line.c_str()) == 0;
}

// One card: the mkfs options and size that build the image, the two switches set on the slot, and
// the FAT type the mount must report.
struct ModuleCase {
    const char* name;
    const char* mkfs;
    u64 mib;
    bool highCapacity; // whatever the size
    bool iosInitialised;
    u32 fsType;
};

// Each case boots the modules afresh (new module storage, so SD_Mount has never run).
TEST(SdModules, MountThroughTheLoadedModules) {
    const ModuleCase cases[] = {
        {"IOS-initialised standard capacity, FAT16", "-F 16", 16, false, true, FS_FAT16},
        {"identified standard capacity, FAT16", "-F 16", 16, false, false, FS_FAT16},
        {"IOS-initialised high capacity, FAT32", "-F 32", 3072, true, true, FS_FAT32},
        {"identified high capacity, FAT32", "-F 32", 3072, true, false, FS_FAT32},
        {"IOS-initialised small high-capacity card, FAT16", "-F 16", 16, true, true, FS_FAT16},
        {"identified small high-capacity card, FAT16", "-F 16", 16, true, false, FS_FAT16},
    };
    for (const ModuleCase& c : cases) {
        SCOPED_TRACE(c.name);
        char error[BOOT_ERROR_SIZE];
        ASSERT_TRUE(boot_reset(error, sizeof error)) << error;
        ASSERT_TRUE(boot_load_modules(KRVN_MODULE_DIR, error, sizeof error)) << error;
        ScratchDir dir;
        std::string image = dir.file("card.img");
        // With -C mkfs.fat creates the image itself and takes its size in KiB, so 16 MiB is passed
        // as 16384.
        ASSERT_TRUE(run("mkfs.fat " + std::string(c.mkfs) + " -n LOADED -C '" + image + "' " +
                        std::to_string(c.mib * 1024)));
        ASSERT_TRUE(sd_model_register());
        SdCardSwitches sw;
        ASSERT_TRUE(sd_model_switches_for_image(image.c_str(), &sw));
        // The model first picks the capacity from the image size: 16 MiB gives standard and 3072
        // MiB high, unless high capacity is forced for the run. The case then overrides that
        // choice, which is how a 16 MiB card comes to be high capacity.
        EXPECT_EQ(sw.highCapacity, c.mib >= 2048 || sd_model_high_capacity_forced());
        sw.highCapacity = c.highCapacity;
        sw.iosInitialised = c.iosInitialised;
        ASSERT_TRUE(sd_model_insert(image.c_str(), &sw));
        sd_model_reset_counters();
        sd_model_reset_refusals();

        u32 device = loader_export("__io_wiisd");
        u32 partition = loader_export("sd_partition");
        u32 mount = loader_export("SD_Mount");
        ASSERT_NE(device, 0u);
        ASSERT_NE(partition, 0u);
        ASSERT_NE(mount, 0u);
        // tamberl reaches the other modules' exports themselves.
        u32 linked = 0;
        // Resolves the name as tamberl sees it. The result must equal the address mirrok exports,
        // or the mount would go through another device than the one checked here.
        ASSERT_TRUE(loader_import("tamberl", "__io_wiisd", &linked));
        EXPECT_EQ(linked, device);
        const BlockDevice* sd = (const BlockDevice*)(uintptr_t)device;
        EXPECT_EQ(sd->typeTag, 0x57495344u);
        EXPECT_EQ(sd->features, 0x103u);

        EXPECT_EQ(boot_call(mount), 0u);
        const FatPartition* p = (const FatPartition*)(uintptr_t)partition;
        EXPECT_EQ((u32)(uintptr_t)p->device, device);
        EXPECT_EQ(p->fsType, c.fsType);
        // mkfs.fat may leave the tail of the image outside the volume.
        std::vector<u8> boot = sd_read_image(image, 0, 1);
        ASSERT_EQ(boot.size(), 512u);
        // The boot sector stores its numbers low byte first. The 16-bit sector count is 0 when the
        // volume is too large for it, and the 32-bit count at 0x20 then applies: 16 MiB is at most
        // 32768 sectors and fits, 3072 MiB is about 6291456 and does not.
        u32 total16 = (u32)(boot[0x13] | (boot[0x14] << 8));
        u32 total32 =
            (u32)(boot[0x20] | (boot[0x21] << 8) | (boot[0x22] << 16) | ((u32)boot[0x23] << 24));
        EXPECT_EQ(p->sectorCount, total16 != 0 ? total16 : total32);
        // A FAT label is a fixed field of 11 characters, so the six letters are followed by five
        // spaces.
        EXPECT_STREQ(p->label, "LOADED     ");
        SdCounters n = sd_model_counters();
        EXPECT_EQ(n.opens, c.iosInitialised ? 1u : 2u);
        // SEND_IF_COND belongs to the identification of a card, so it is sent once when the driver
        // does that and not at all when IOS already has.
        EXPECT_EQ(n.commands[SD_CMD_SEND_IF_COND], c.iosInitialised ? 0u : 1u);
        EXPECT_EQ(n.badRequests, 0u);
        EXPECT_GE(n.commands[SD_CMD_READ_MULTIPLE_BLOCK], 1u);
        // Every transfer address the card saw is a sector (high capacity) or a byte
        // offset of one (standard capacity) inside the card.
        for (u32 i = 0; i < sd_model_log_count(); i++) {
            SdLoggedCommand l = sd_model_log(i);
            // 18 is the SD command number of READ_MULTIPLE_BLOCK, whose argument is the start
            // address.
            if (l.index == 18) {
                EXPECT_EQ(l.result, 0);
                if (!sw.highCapacity) {
                    EXPECT_EQ(l.argument % 512, 0u);
                }
                // Brings both address forms to a sector number: byte offset 1048576 on a standard
                // card is sector 2048. The limit is 2048 sectors of 512 bytes per MiB, so 32768
                // for a 16 MiB card.
                u64 sector = sw.highCapacity ? l.argument : l.argument / 512;
                EXPECT_LT(sector, c.mib * 2048);
            }
        }
        // A repeated mount answers 0 from the kept state; the count of opens must stay at the
        // value saved in n.
        EXPECT_EQ(boot_call(mount), 0u);
        EXPECT_EQ(sd_model_counters().opens, n.opens);
        sd_expect_no_refusals();
        sd_model_eject();
    }
}

struct SimResult {
    int status;
    std::string out;
    std::string err;
};

// Runs console-sim through the shell with both output streams sent to files in dir, then reads
// them back. The arguments go in unquoted so that the shell splits them into options, so paths in
// them must hold no spaces or special characters. Each run overwrites the files of the one before.
SimResult consoleSim(const ScratchDir& dir, const std::string& arguments) {
    std::string out = dir.file("stdout"), err = dir.file("stderr");
    std::string command =
        std::string(KRVN_HOST_BIN) + "/console-sim " + arguments + " >" + out + " 2>" + err;
    int raw = system(command.c_str());
    // If the command did not exit normally the status is -1, which no case expects.
    SimResult r = {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, "", ""};
    for (std::string* text : {&r.out, &r.err}) {
        FILE* f = fopen((text == &r.out ? out : err).c_str(), "rb");
        char buf[4096];
        size_t n;
        // A file that could not be opened leaves its text empty.
        while (f != nullptr && (n = fread(buf, 1, sizeof buf, f)) > 0) {
            text->append(buf, n);
        }
        if (f != nullptr) {
            fclose(f);
        }
    }
    return r;
}

// console-sim puts the image behind "/dev/sdio/slot0": standard capacity up to 2 GiB (a
// 2 GiB card is a standard one), high capacity above, unless --sd-capacity says otherwise.
TEST(SdModules, ConsoleSimServesTheImage) {
    ScratchDir dir;
    std::string small = dir.file("small.img"), large = dir.file("large.img");
    std::string two = dir.file("two.img"), twoAndOne = dir.file("two-and-one.img");
    // The images are sparse and hold only zeros, with no FAT volume, so the expected capacity
    // rests on size alone. 2G and 2049M lie on either side of the limit.
    ASSERT_TRUE(run("truncate -s 64M '" + small + "'"));
    ASSERT_TRUE(run("truncate -s 2G '" + two + "'"));
    ASSERT_TRUE(run("truncate -s 2049M '" + twoAndOne + "'"));
    ASSERT_TRUE(run("truncate -s 4G '" + large + "'"));
    struct Case {
        std::string args;
        int status;
        std::string outLine; // a line console-sim prints, or ""
        std::string err;     // the start of its error text, or ""
    };
    const Case cases[] = {
        {"--sd " + small, 0, "sim: SD card " + small + " (standard capacity)\n", ""},
        {"--sd " + large, 0, "sim: SD card " + large + " (high capacity)\n", ""},
        {"--sd " + two, 0, "sim: SD card " + two + " (standard capacity)\n", ""},
        {"--sd " + twoAndOne, 0, "sim: SD card " + twoAndOne + " (high capacity)\n", ""},
        {"--sd " + two + " --sd-capacity high", 0, "sim: SD card " + two + " (high capacity)\n",
         ""},
        {"--sd " + large + " --sd-capacity standard", 0,
         "sim: SD card " + large + " (standard capacity)\n", ""},
        {"--sd " + small + " --sd-capacity high", 0, "sim: SD card " + small + " (high capacity)\n",
         ""},
        {"--no-sd", 0, "sim: start-up done", ""},
        {"--sd " + small + " --sd-capacity medium", 2, "",
         "console-sim: --sd-capacity: needs standard or high\n"},
        {"--sd-capacity high", 2, "", "console-sim: --sd-capacity: needs --sd\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        SimResult r = consoleSim(dir, c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        // An empty string is found in any text, so a case without an expected line skips the
        // search.
        if (!c.outLine.empty()) {
            EXPECT_NE(r.out.find(c.outLine), std::string::npos) << r.out;
        }
        // Compares only the start of the error text. With an empty expectation this passes
        // whatever was printed, so successful runs may still write to stderr.
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
        EXPECT_EQ(r.out.find("sim: SD slot refused"), std::string::npos) << r.out;
        if (c.status != 0) {
            // A rejected command line must end the run before any module is loaded.
            EXPECT_EQ(r.out.find("sim: loaded"), std::string::npos);
        }
    }
}

} // namespace
