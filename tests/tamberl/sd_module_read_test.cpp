// End to end on the shipped module files: mirrok.mod, cordvol.mod and tamberl.mod loaded
// by the loader double; the loaded SD_Mount mounts a card made by mkfs.fat and filled by
// mcopy through the loaded __io_wiisd and the SD slot model, and the loaded FAT_open,
// FAT_read, FAT_seek and FAT_close on the loaded sd_partition return the source's bytes;
// a file written with the loaded FAT_write is on the card for fsck.fat and mtools.
#include "cordvol/errors.h"
#include "cordvol/file.h"
#include "harness/boot.h"
#include "harness/loader.h"
#include "tests/support/test_files.h"
#include "tests/tamberl/sd_card.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Keeps the low 32 bits of the pointer, the width in which boot_call takes its arguments and
// returns its result. Objects handed to the loaded code must therefore lie below 4 GiB, or the
// module would see a different address.
u32 address(const void* p) {
    return (u32)(uintptr_t)p;
}

// Addresses of the exports in one boot of the modules. partition and device are data that the test
// casts back to pointers; the others are entry points for boot_call. They are looked up again
// after every boot.
struct Loaded {
    u32 mount, partition, open, read, seek, close, fstat, destructor, device;
};

// On false, *why holds either the loader's own error text or the note about a missing export.
bool loadModules(Loaded* m, std::string* why) {
    char error[BOOT_ERROR_SIZE];
    if (!boot_reset(error, sizeof error) ||
        !boot_load_modules(KRVN_MODULE_DIR, error, sizeof error)) {
        *why = error;
        return false;
    }
    *m = {loader_export("SD_Mount"),  loader_export("sd_partition"),
          loader_export("FAT_open"),  loader_export("FAT_read"),
          loader_export("FAT_seek"),  loader_export("FAT_close"),
          loader_export("FAT_fstat"), loader_export("FAT_partition_destructor"),
          loader_export("__io_wiisd")};
    // A missing export shows up as 0, so it is caught here and not by a call to address 0 later
    // on.
    for (u32 a : {m->mount, m->partition, m->open, m->read, m->seek, m->close, m->fstat,
                  m->destructor, m->device}) {
        if (a == 0) {
            *why = "an export is missing";
            return false;
        }
    }
    return true;
}

// Each case boots the modules afresh: new module storage, so SD_Mount has never run.
TEST(SdModuleRead, FilesReadBackThroughTheLoadedModules) {
    const CardCase cases[] = {
        {"FAT16, standard capacity, IOS-initialised", "-F 16", 64, false, true, FS_FAT16},
        {"FAT32, standard capacity, identified by the driver", "-F 32", 300, false, false,
         FS_FAT32},
        {"FAT32, high capacity, IOS-initialised", "-F 32", 3072, true, true, FS_FAT32},
        {"FAT16, high capacity, identified by the driver", "-F 16 -s 128", 2100, true, false,
         FS_FAT16},
        // Block addressing on small images too.
        {"FAT16, small high-capacity card, IOS-initialised", "-F 16", 64, true, true, FS_FAT16},
        {"FAT32, small high-capacity card, identified by the driver", "-F 32", 300, true, false,
         FS_FAT32},
    };
    u32 largest = 0;
    for (const CardFile& f : kCardFiles)
        largest = f.size > largest ? f.size : largest;
    // The 64 spare bytes cover up to 31 bytes lost to alignment, the offsets of 1 and 3 used below
    // and the one extra byte of the longest read.
    std::vector<u8> storage(largest + 64);
    // Rounds up to a multiple of 32: an address ending in 0x05 becomes 0x24 after adding 31, then
    // 0x20 once the low five bits are cleared.
    u8* aligned = (u8*)(((uintptr_t)storage.data() + 31) & ~(uintptr_t)31);

    for (const CardCase& c : cases) {
        SCOPED_TRACE(c.name);
        Loaded m;
        std::string why;
        ASSERT_TRUE(loadModules(&m, &why)) << why;
        const std::string dir = makeScratchDir();
        const std::string image = dir + "/card.img";
        ASSERT_TRUE(makeCard(image, dir, c, kCardFiles, kCardFileCount));
        ASSERT_TRUE(insertCard(image, c));
        sd_model_reset_refusals();

        ASSERT_EQ(boot_call(m.mount), 0u);
        const FatPartition* p = (const FatPartition*)(uintptr_t)m.partition;
        // The partition must point at the __io_wiisd that the loaded mirrok exports, which shows
        // that the modules were linked to each other.
        EXPECT_EQ(address(p->device), m.device);
        ASSERT_EQ(p->fsType, c.fsType);

        const struct {
            const char* name;
            u32 misalign;
            // A chunk of largest + 1 is longer than every file, so the first read returns the
            // whole file and the second returns 0. With 1000-byte chunks the 65537-byte file takes
            // 65 full reads and one of 537 bytes.
            u32 chunk;
        } passes[] = {
            {"whole file in one read, aligned buffer", 0, largest + 1},
            {"1000-byte reads, unaligned buffer", 3, 1000},
        };
        for (u32 i = 0; i < kCardFileCount; i++) {
            const CardFile& file = kCardFiles[i];
            SCOPED_TRACE(file.path);
            // makeCard seeds file i with i + 1, so the same index and seed rebuild the expected
            // bytes without reading the host copy.
            const std::vector<u8> want = cardBytes(file.size, i + 1);
            static FatFile f;
            const std::string path = "sd:" + std::string(file.path);
            ASSERT_EQ(boot_call(m.open, address(&f), m.partition, address(path.c_str()), 0),
                      address(&f));
            static MslStat st;
            ASSERT_EQ(boot_call(m.fstat, address(&f), address(&st)), 0u);
            EXPECT_EQ(st.st_size, file.size);
            for (const auto& pass : passes) {
                SCOPED_TRACE(pass.name);
                // The first pass leaves the position at the end of the file; without going back to
                // 0 the second pass would read nothing.
                ASSERT_EQ(boot_call(m.seek, address(&f), 0, 0), 0u);
                std::vector<u8> got;
                u8* buf = aligned + pass.misalign;
                for (;;) {
                    // boot_call returns an unsigned word. As s32, an error such as 0xFFFFFFFF
                    // becomes -1 and fails the check instead of passing for a huge byte count.
                    const s32 n = (s32)boot_call(m.read, address(&f), address(buf), pass.chunk);
                    ASSERT_GE(n, 0);
                    if (n == 0)
                        break;
                    got.insert(got.end(), buf, buf + n);
                }
                ASSERT_EQ(got.size(), want.size());
                EXPECT_TRUE(got == want);
            }
            EXPECT_EQ(boot_call(m.close, address(&f)), 0u);
        }
        const SdCounters n = sd_model_counters();
        EXPECT_EQ(n.badRequests, 0u);
        EXPECT_EQ(n.commands[SD_CMD_WRITE_MULTIPLE_BLOCK], 0u); // reading wrote nothing
        // A card that IOS has not initialised costs the driver a second open of the slot.
        EXPECT_EQ(n.opens, c.iosInitialised ? 1u : 2u);

        // A file written through the loaded FAT_write.
        const u32 write = loader_export("FAT_write");
        ASSERT_NE(write, 0u);
        // 2048 whole sectors and 3 bytes. The first write ends at offset 1000, inside the second
        // sector, so the second write starts and ends within a sector, with whole sectors in
        // between.
        const std::vector<u8> made = cardBytes(1048576 + 3, 77);
        static FatFile w;
        const char madePath[] = "sd:/songs/from the module.bin";
        ASSERT_EQ(boot_call(m.open, address(&w), m.partition, address(madePath),
                            FAT_O_CREAT | FAT_O_WRONLY),
                  address(&w));
        memcpy(aligned + 1, made.data(), made.size());
        EXPECT_EQ(boot_call(write, address(&w), address(aligned + 1), 1000), 1000u);
        EXPECT_EQ(boot_call(write, address(&w), address(aligned + 1 + 1000), made.size() - 1000),
                  made.size() - 1000);
        EXPECT_EQ(boot_call(m.close, address(&w)), 0u);
        // The counters have run since insertCard and showed no write command after the reads, so
        // any counted now come from this file.
        EXPECT_GT(sd_model_counters().commands[SD_CMD_WRITE_MULTIPLE_BLOCK], 0u);

        // The partition given back, then the card: the loaded SD_Mount still answers 0
        // without a single request.
        boot_call(m.destructor, m.partition);
        const BlockDevice* sd = (const BlockDevice*)(uintptr_t)m.device;
        // Only the low byte is compared, because a bool result need not define the rest of the
        // returned word.
        EXPECT_EQ(boot_call((u32)(uintptr_t)sd->shutdown) & 0xFF, 1u);
        sd_model_reset_counters();
        EXPECT_EQ(boot_call(m.mount), 0u);
        EXPECT_EQ(sd_model_request_total(), 0u);
        sd_expect_no_refusals();
        sd_model_eject();
        // fsck.fat and mcopy work on the image file itself, so they run after the card has left
        // the slot and judge what actually reached it.
        EXPECT_TRUE(fsckClean(image));
        const std::string out = dir + "/out.bin";
        ASSERT_TRUE(sh(MTOOLS_ENV "mcopy -n -i " + shQuote(image) +
                       " '::/songs/from the module.bin' " + shQuote(out)));
        EXPECT_TRUE(read_whole_file(out) == made);
        removeTree(dir);
    }
}

} // namespace
