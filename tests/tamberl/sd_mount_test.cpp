// SD_Mount on the SD driver and the SD slot model, with card images made by mkfs.fat and
// filled by mcopy. The mounted flag lives for the whole process and is never cleared, so
// every test needs a fresh process: ctest runs each one on its own (--gtest_filter), and
// a test that finds the process already used skips itself.
#include "console/video.h"
#include "mirrok/sdio.h"
#include "tamberl/mount.h"
#include "tests/mirrok/sd_fixture.h"

#include <pthread.h>
#include <unistd.h>

#include <string>

namespace {

int testsInProcess = 0;
const char kHello[] = "hello from the card\n";

// Runs a shell command with the oracles' folders on the path; true on exit status 0.
bool run(const std::string& command) {
    std::string line = "PATH=/usr/sbin:/sbin:$PATH " + command + " >/dev/null 2>&1";
    return system(line.c_str()) == 0;
}

// Bytes free on the image as mtools counts them ("N bytes free").
u64 mtoolsBytesFree(const std::string& image) {
    std::string line = "mdir -i '" + image + "' :: 2>/dev/null | grep 'bytes free'";
    FILE* p = popen(line.c_str(), "r");
    if (p == nullptr) {
        return 0;
    }
    char text[256] = {};
    size_t n = fread(text, 1, sizeof text - 1, p);
    pclose(p);
    text[n] = 0;
    u64 value = 0;
    for (const char* c = text; *c != 0 && *c != '\n'; c++) {
        if (*c >= '0' && *c <= '9') {
            value = value * 10 + (u64)(*c - '0');
        } else if (*c == 'b') {
            break;
        }
    }
    return value;
}

class SdMountTest : public ::testing::Test {
  protected:
    ScratchDir dir;
    std::string image;

    void SetUp() override {
        if (testsInProcess++ > 0) {
            GTEST_SKIP() << "SD_Mount keeps its state for the process; run each test alone";
        }
        ASSERT_TRUE(sd_model_register());
        sd_model_reset_refusals();
        image = dir.file("card.img");
    }
    void TearDown() override {
        sd_model_set_hook(nullptr, nullptr);
        if (testsInProcess == 1) {
            sd_expect_no_refusals();
        }
    }

    // A FAT volume without a partition table, with one file on it.
    void makeVolume(const char* mkfsOptions, u32 kib) {
        std::string file = dir.file("HELLO.TXT");
        FILE* f = fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(kHello, f);
        fclose(f);
        ASSERT_TRUE(run("mkfs.fat " + std::string(mkfsOptions) + " -n KRVNCARD -C '" + image +
                        "' " + std::to_string(kib)));
        ASSERT_TRUE(run("mcopy -i '" + image + "' '" + file + "' ::HELLO.TXT"));
    }
    void insert(const SdCardSwitches& sw) {
        ASSERT_TRUE(sd_model_insert(image.c_str(), &sw));
        sd_model_reset_counters();
    }
    SdCardSwitches switches() {
        FILE* f = fopen(image.c_str(), "rb");
        u64 bytes = 0;
        if (f != nullptr) {
            fseek(f, 0, SEEK_END);
            bytes = (u64)ftell(f);
            fclose(f);
        }
        return sd_model_default_switches(bytes);
    }
};

// The mount shows the geometry mkfs.fat chose and the free space mtools counts.
TEST_F(SdMountTest, MountsMkfsVolumesOnce) {
    makeVolume("-F 32 -s 1", 40 * 1024);
    insert(switches());
    ASSERT_EQ(SD_Mount(), 0);
    EXPECT_EQ(sd_partition.device, &__io_wiisd);
    EXPECT_EQ(sd_partition.fsType, FS_FAT32);
    EXPECT_EQ(sd_partition.bytesPerSector, 512u);
    EXPECT_EQ(sd_partition.sectorsPerCluster, 1u);
    EXPECT_EQ(sd_partition.sectorCount, 40u * 1024 * 2);
    EXPECT_STREQ(sd_partition.label, "KRVNCARD   ");
    EXPECT_FALSE(sd_partition.readOnly);
    EXPECT_EQ((u64)sd_partition.freeClusterCount * sd_partition.bytesPerCluster,
              mtoolsBytesFree(image));
    EXPECT_GT(sd_model_counters().commands[SD_CMD_READ_MULTIPLE_BLOCK], 0u);
    // A high-capacity card (the high-capacity pass) takes every command in the vector
    // form; a standard-capacity one takes those without data in the plain form.
    EXPECT_EQ(sd_model_counters().plainCommands == 0, sd_model_high_capacity_forced());
    // Mounted: later calls touch neither the card nor the lock.
    u32 before = sd_model_request_total();
    EXPECT_EQ(SD_Mount(), 0);
    EXPECT_EQ(sd_model_request_total(), before);
}

// Until cordvol can open files: the mounted geometry locates the file mcopy wrote in the
// FAT16 root directory, and its bytes read back through the driver.
TEST_F(SdMountTest, McopyFileReadsBackAtTheMountedGeometry) {
    makeVolume("-F 16", 16 * 1024);
    insert(switches());
    ASSERT_EQ(SD_Mount(), 0);
    ASSERT_EQ(sd_partition.fsType, FS_FAT16);
    alignas(32) static u8 sector[SD_SECTOR_SIZE];
    u32 cluster = 0, size = 0;
    for (u32 s = sd_partition.rootDirStart; s < sd_partition.dataStart && cluster == 0; s++) {
        ASSERT_TRUE(__io_wiisd.readSectors(s, 1, sector));
        for (u32 e = 0; e < SD_SECTOR_SIZE; e += 32) {
            if (memcmp(sector + e, "HELLO   TXT", 11) == 0) {
                cluster = (u32)(sector[e + 26] | (sector[e + 27] << 8));
                size = (u32)(sector[e + 28] | (sector[e + 29] << 8));
            }
        }
    }
    ASSERT_GE(cluster, 2u);
    ASSERT_TRUE(__io_wiisd.readSectors(
        sd_partition.dataStart + (cluster - 2) * sd_partition.sectorsPerCluster, 1, sector));
    EXPECT_EQ(std::string((const char*)sector, size), kHello);
}

TEST_F(SdMountTest, StaysMountedAfterTheCardWasGivenBack) {
    makeVolume("-F 16", 16 * 1024);
    insert(switches());
    ASSERT_EQ(SD_Mount(), 0);
    EXPECT_EQ(sd_partition.fsType, FS_FAT16);
    EXPECT_EQ(sd_partition.sectorCount, 16u * 1024 * 2);
    ASSERT_TRUE(__io_wiisd.shutdown());
    sd_model_reset_counters();
    EXPECT_EQ(SD_Mount(), 0);
    EXPECT_EQ(sd_model_request_total(), 0u);
    EXPECT_FALSE(sd_model_is_open());
}

TEST_F(SdMountTest, NoCardThenCard) {
    makeVolume("-F 12", 2 * 1024);
    SdCardSwitches sw = switches();
    sw.inserted = false;
    insert(sw);
    EXPECT_EQ(SD_Mount(), -1);
    EXPECT_FALSE(sd_model_is_open());
    insert(switches());
    EXPECT_EQ(SD_Mount(), 0);
    EXPECT_EQ(sd_partition.fsType, FS_FAT12);
}

TEST_F(SdMountTest, CardWithoutFatVolumeFailsEveryTime) {
    ASSERT_TRUE(sd_make_image(image, 4096)); // patterned sectors, no boot sector
    insert(switches());
    for (int attempt = 0; attempt < 3; attempt++) {
        SCOPED_TRACE(attempt);
        sd_model_reset_counters();
        EXPECT_EQ(SD_Mount(), -1);
        // Each attempt starts the card again and gives it back afterwards.
        EXPECT_EQ(sd_model_counters().opens, 1u);
        EXPECT_GT(sd_model_counters().commands[SD_CMD_READ_MULTIPLE_BLOCK], 0u);
        EXPECT_FALSE(sd_model_is_open());
    }
}

struct Reentry {
    bool done;
    int result;
    s32 error;
};

void reenter(void* context) {
    Reentry* r = (Reentry*)context;
    if (!r->done) {
        r->done = true;
        *OSThreadErrorWord(OSGetCurrentThread()) = 0;
        r->result = SD_Mount();
        r->error = *OSThreadErrorWord(OSGetCurrentThread());
    }
}

TEST_F(SdMountTest, ReentryOnTheMountingThreadIsRefused) {
    makeVolume("-F 16", 16 * 1024);
    insert(switches());
    Reentry r = {false, 0, 0};
    // The slot's first request comes from inside the card's start-up, on this thread.
    sd_model_set_hook(reenter, &r);
    EXPECT_EQ(SD_Mount(), 0);
    sd_model_set_hook(nullptr, nullptr);
    ASSERT_TRUE(r.done);
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.error, SD_EDEADLK);
    EXPECT_EQ(sd_model_counters().opens, 1u); // the inner call did not start the card
}

struct Race {
    pthread_mutex_t lock;
    pthread_cond_t started;
    bool hooked;
    bool secondStarted;
    int secondResult;
};

void* secondMount(void* context) {
    Race* race = (Race*)context;
    pthread_mutex_lock(&race->lock);
    race->secondStarted = true;
    pthread_cond_signal(&race->started);
    pthread_mutex_unlock(&race->lock);
    race->secondResult = SD_Mount();
    return nullptr;
}

Race* theRace = nullptr;
pthread_t secondThread;

// While the first thread is inside the mount, start the second and give it time to
// reach the lock.
void startSecond(void*) {
    if (theRace->hooked) {
        return;
    }
    theRace->hooked = true;
    pthread_create(&secondThread, nullptr, secondMount, theRace);
    pthread_mutex_lock(&theRace->lock);
    while (!theRace->secondStarted) {
        pthread_cond_wait(&theRace->started, &theRace->lock);
    }
    pthread_mutex_unlock(&theRace->lock);
    usleep(200 * 1000);
}

TEST_F(SdMountTest, TwoThreadsMountOnce) {
    makeVolume("-F 16", 16 * 1024);
    insert(switches());
    Race race = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, false, false, -2};
    theRace = &race;
    sd_model_set_hook(startSecond, nullptr);
    EXPECT_EQ(SD_Mount(), 0);
    pthread_join(secondThread, nullptr);
    sd_model_set_hook(nullptr, nullptr);
    EXPECT_EQ(race.secondResult, 0);
    SdCounters n = sd_model_counters();
    EXPECT_EQ(n.opens, 1u);
    // The mount of a FAT16 volume without a partition table reads its boot sector only.
    EXPECT_EQ(n.commands[SD_CMD_READ_MULTIPLE_BLOCK], 1u);
}

} // namespace
