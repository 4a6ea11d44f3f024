// dolphin-card: a bare-metal program that drives Dolphin's SD card through the shipped
// modules. The loader double loads mirrok, cordvol and tamberl from the files linked
// into the program; every operation then goes through their exports. Each argument is
// one step, run in order; a step that fails ends the program with status 1.
//
// Built for qemu as well (dolphin-card-model IMAGE STEP...), the same steps run on our SD
// card model over IMAGE, and the program ends with the model's count of the traffic:
// "traffic READ blocks read, WRITTEN written, TRANSFERS transfers, PLAIN plain commands",
// then "refused N" (requests the strict model refused).
//
//   modules            the module files linked into the program: "module PATH SIZE HEX"
//   device             __io_wiisd's startup and isInserted: "device ready inserted"
//   sector N           reads sector N through __io_wiisd: "sector N HEX"
//   mount              SD_Mount: "mounted FSTYPE"
//   list DIR           every file below DIR: "file PATH SIZE HEX", folders "dir PATH"
//   write PATH N SEED  creates PATH (or empties it) with N pattern bytes, in pieces
//   truncate PATH N    cuts PATH to N bytes
//   rename OLD NEW     FAT_rename
//   mkdir PATH         FAT_mkdir
//   remove PATH        FAT_unlink (a file or an empty folder)
//   unmount            FAT_partition_destructor on sd_partition (writes everything back)
#include "cordvol/dirlist.h"
#include "cordvol/errors.h"
#include "cordvol/file.h"
#include "harness/boot.h"
#include "harness/loader.h"
#include "harness/sha256.h"
#include "loader/blockdev.h"
#ifdef KRVN_METAL
#include "metal/files.h"
#else
#include "console/sdio.h"
#endif

namespace {

enum : u32 { DATA_CAPACITY = 8u << 20, WRITE_PIECE = 7777, NAME_CAPACITY = 1024 };

alignas(32) u8 data[DATA_CAPACITY];
FatFile file;
FatDirIter folder[16];
u32 partition;

template <typename F> F exported(const char* name) {
    u32 address = loader_export(name);
    if (!address) {
        fprintf(stderr, "dolphin-card: no module exports %s\n", name);
        exit(1);
    }
    return (F)(uintptr_t)address;
}

// The pattern bytes of the host side's test cards (tests/tamberl/sd_card.h cardBytes).
void pattern(u8* out, u32 size, u32 seed) {
    u32 x = seed * 2654435761u + 7;
    for (u32 i = 0; i < size; i++) {
        x = x * 1103515245u + 12345u;
        out[i] = (u8)(x >> 16);
    }
}

bool fail(const char* step, const char* path, int result) {
    fprintf(stderr, "dolphin-card: %s %s: result %d, error %d\n", step, path, result,
            *OSThreadErrorWord(OSGetCurrentThread()));
    return false;
}

bool readWhole(const char* path, u32* size) {
    auto open = exported<intptr_t (*)(FatFile*, u32, const char*, int)>("FAT_open");
    auto read = exported<int (*)(FatFile*, char*, size_t)>("FAT_read");
    auto close = exported<int (*)(FatFile*)>("FAT_close");
    if (open(&file, partition, path, FAT_O_RDONLY) == -1)
        return fail("open", path, -1);
    u32 total = 0;
    for (;;) {
        u32 room = DATA_CAPACITY - total;
        int n = read(&file, (char*)data + total, room < 65536 ? room : 65536);
        if (n < 0) {
            close(&file);
            return fail("read", path, n);
        }
        if (n == 0)
            break;
        total += (u32)n;
    }
    close(&file);
    *size = total;
    return true;
}

bool list(const char* path, u32 depth) {
    auto diropen = exported<FatDirIter* (*)(FatDirIter*, u32, const char*)>("FAT_diropen");
    auto dirnext = exported<int (*)(FatDirIter*, char*, MslStat*)>("FAT_dirnext");
    auto dirclose = exported<int (*)(FatDirIter*)>("FAT_dirclose");
    if (depth == sizeof folder / sizeof folder[0])
        return fail("list", path, -1);
    FatDirIter* d = diropen(&folder[depth], partition, path);
    if (!d)
        return fail("diropen", path, 0);
    static char names[16][NAME_CAPACITY];
    char* name = names[depth];
    MslStat st;
    bool ok = true;
    while (ok && dirnext(d, name, &st) == 0) {
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
            continue;
        char child[NAME_CAPACITY];
        snprintf(child, sizeof child, "%s%s%s", path, path[strlen(path) - 1] == '/' ? "" : "/",
                 name);
        if ((st.st_mode & 0xF000) == 0x4000) {
            printf("dir %s\n", child);
            ok = list(child, depth + 1);
        } else {
            u32 size = 0;
            ok = readWhole(child, &size);
            char hex[SHA256_HEX_SIZE];
            sha256_hex(data, size, hex);
            if (ok)
                printf("file %s %u %s\n", child, size, hex);
            if (ok && size != st.st_size)
                ok = fail("stat size of", child, (int)st.st_size);
        }
    }
    dirclose(d);
    return ok;
}

bool write(const char* path, u32 size, u32 seed) {
    auto open = exported<intptr_t (*)(FatFile*, u32, const char*, int)>("FAT_open");
    auto put = exported<int (*)(FatFile*, const char*, size_t)>("FAT_write");
    auto close = exported<int (*)(FatFile*)>("FAT_close");
    if (size > DATA_CAPACITY)
        return fail("write", path, -1);
    pattern(data, size, seed);
    if (open(&file, partition, path, FAT_O_CREAT | FAT_O_WRONLY | FAT_O_TRUNC) == -1)
        return fail("create", path, -1);
    for (u32 at = 0; at < size;) {
        u32 n = size - at < WRITE_PIECE ? size - at : WRITE_PIECE;
        int wrote = put(&file, (const char*)data + at, n);
        if (wrote != (int)n) {
            close(&file);
            return fail("write", path, wrote);
        }
        at += n;
    }
    int closed = close(&file);
    return closed == 0 || fail("close", path, closed);
}

bool truncate(const char* path, u32 size) {
    auto open = exported<intptr_t (*)(FatFile*, u32, const char*, int)>("FAT_open");
    auto cut = exported<int (*)(FatFile*, int)>("FAT_ftruncate");
    auto sync = exported<int (*)(FatFile*)>("FAT_fsync");
    auto close = exported<int (*)(FatFile*)>("FAT_close");
    if (open(&file, partition, path, FAT_O_RDWR) == -1)
        return fail("open", path, -1);
    int r = cut(&file, (int)size);
    int s = r == 0 ? sync(&file) : 0;
    int c = close(&file);
    return (r == 0 && s == 0 && c == 0) || fail("truncate", path, r ? r : s ? s : c);
}

u32 number(const char* text) {
    return (u32)strtoul(text, nullptr, 0);
}

} // namespace

int main(int argc, char** argv) {
    char error[BOOT_ERROR_SIZE];
    if (!boot_reset(error, sizeof error)) {
        fprintf(stderr, "dolphin-card: %s\n", error);
        return 1;
    }
    static const char* const modules[] = {"mirrok", "cordvol", "tamberl", "Korvane"};
    for (u32 m = 0; m < 3; m++) { // Korvane is not needed for the card
        char path[256];
        snprintf(path, sizeof path, "%s/%s.mod", KRVN_DEFAULT_MODULE_DIR, modules[m]);
        if (!loader_load(path, error, sizeof error)) {
            fprintf(stderr, "dolphin-card: %s\n", error);
            return 1;
        }
    }
    partition = loader_export("sd_partition");
    const BlockDevice* device = exported<const BlockDevice*>("__io_wiisd");
    int first = 1;
#ifndef KRVN_METAL
    SdCardSwitches sw;
    if (argc < 2 || !sd_model_register() || !sd_model_switches_for_image(argv[1], &sw) ||
        !sd_model_insert(argv[1], &sw)) {
        fprintf(stderr, "dolphin-card: %s: cannot put the image into the model's slot\n",
                argc < 2 ? "no image given" : argv[1]);
        return 2;
    }
    sd_model_reset_counters();
    first = 2;
#endif
    for (int i = first; i < argc; i++) {
        const char* step = argv[i];
        auto arg = [&](int k) -> const char* {
            if (i + k >= argc) {
                fprintf(stderr, "dolphin-card: %s: missing argument\n", step);
                exit(2);
            }
            return argv[i + k];
        };
        bool ok = true;
#ifdef KRVN_METAL
        if (strcmp(step, "modules") == 0) {
            for (const char* name : modules) {
                char path[256];
                snprintf(path, sizeof path, "%s/%s.mod", KRVN_DEFAULT_MODULE_DIR, name);
                const MetalFile* f = metal_file_find(path);
                char hex[SHA256_HEX_SIZE];
                sha256_hex(f->data, (u32)f->size, hex);
                printf("module %s %u %s\n", path, (u32)f->size, hex);
            }
        } else
#endif
            if (strcmp(step, "device") == 0) {
            BOOL ready = device->startup();
            BOOL inserted = device->isInserted();
            printf("device %s %s\n", ready ? "ready" : "failed", inserted ? "inserted" : "empty");
            ok = ready && inserted;
        } else if (strcmp(step, "sector") == 0) {
            u32 sector = number(arg(1));
            i++;
            ok = device->readSectors(sector, 1, data);
            char hex[SHA256_HEX_SIZE];
            sha256_hex(data, 512, hex);
            if (ok)
                printf("sector %u %s\n", sector, hex);
        } else if (strcmp(step, "mount") == 0) {
            int r = boot_call(exported<u32>("SD_Mount"));
            printf("mounted %u\n", ((const FatPartition*)(uintptr_t)partition)->fsType);
            ok = r == 0 || fail("mount", "sd", r);
        } else if (strcmp(step, "list") == 0) {
            ok = list(arg(1), 0);
            i++;
        } else if (strcmp(step, "write") == 0) {
            ok = write(arg(1), number(arg(2)), number(arg(3)));
            i += 3;
        } else if (strcmp(step, "truncate") == 0) {
            ok = truncate(arg(1), number(arg(2)));
            i += 2;
        } else if (strcmp(step, "rename") == 0) {
            int r = exported<int (*)(u32, const char*, const char*)>("FAT_rename")(partition,
                                                                                   arg(1), arg(2));
            ok = r == 0 || fail("rename", arg(1), r);
            i += 2;
        } else if (strcmp(step, "mkdir") == 0) {
            int r = exported<int (*)(u32, const char*)>("FAT_mkdir")(partition, arg(1));
            ok = r == 0 || fail("mkdir", arg(1), r);
            i++;
        } else if (strcmp(step, "remove") == 0) {
            int r = exported<int (*)(u32, const char*)>("FAT_unlink")(partition, arg(1));
            ok = r == 0 || fail("remove", arg(1), r);
            i++;
        } else if (strcmp(step, "unmount") == 0) {
            exported<void (*)(u32)>("FAT_partition_destructor")(partition);
            printf("unmounted\n");
        } else {
            fprintf(stderr, "dolphin-card: %s: unknown step\n", step);
            return 2;
        }
        if (!ok)
            return 1;
        if (strcmp(step, "list") != 0 && strcmp(step, "sector") != 0 && strcmp(step, "device") &&
            strcmp(step, "modules") && strcmp(step, "mount") && strcmp(step, "unmount"))
            printf("done %s\n", step);
    }
#ifndef KRVN_METAL
    SdCounters n = sd_model_counters();
    printf("traffic %u blocks read, %u written, %u transfers, %u plain commands\n", n.blocksRead,
           n.blocksWritten,
           n.commands[SD_CMD_READ_MULTIPLE_BLOCK] + n.commands[SD_CMD_WRITE_MULTIPLE_BLOCK],
           n.plainCommands);
    printf("refused %u\n", sd_model_refusal_total());
#endif
    return 0;
}
