// Images of 2 GiB and more on the 32-bit console build too.
#define _FILE_OFFSET_BITS 64

#include "tests/cordvol/fatimage.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

// Drives outside programs through the shell and edits image files byte by byte, so a test can
// judge a volume without the code under test. Commands go through sh, shOutput or runCaptured,
// which differ in how much of the output they keep; fsckInfo parses what shOutput returns. readLe,
// writeLe and the raw entry functions build on readBytes and writeBytes, which open the file anew
// on each call. Mounting stands apart: mountImage ties a slot's device to that slot's static
// storage, and closeAllSlots closes the devices.
bool sh(const std::string& command) {
    return system((command + " >/dev/null 2>&1").c_str()) == 0;
}

bool makeSparseFile(const std::string& path, u64 bytes) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    // The bound is checked first because a count above INT64_MAX would turn negative in off_t.
    // ftruncate then extends the emptied file without writing data, so it reads as zeros.
    const bool ok = bytes <= (u64)INT64_MAX && ftruncate(fd, (off_t)bytes) == 0;
    close(fd);
    return ok;
}

// The options go in unquoted so the shell splits them into separate arguments, while the path
// stands in plain single quotes and so must not contain one. --invariant replaces random and
// time-based values such as the volume ID with constants, making images repeatable.
bool mkfsImage(const std::string& path, u64 bytes, const std::string& options) {
    return makeSparseFile(path, bytes) && sh("mkfs.fat --invariant " + options + " '" + path + "'");
}

bool writeFile(const std::string& path, const std::vector<u8>& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // Closing comes first in the expression, so it happens after a short write too, and its result
    // counts because buffered bytes may reach the file only then.
    return fclose(f) == 0 && ok;
}

std::string shQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        // Nothing can be escaped inside single quotes, so the word is closed, an escaped quote
        // added and the word reopened: it's becomes 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

bool mtool(const std::string& args) {
    return sh(MTOOLS_ENV + args);
}

std::string shOutput(const std::string& command, bool* ok) {
    std::string out;
    if (ok)
        *ok = false;
    FILE* f = popen((command + " 2>&1").c_str(), "r");
    if (!f)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    const int rc = pclose(f);
    if (ok)
        *ok = rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
    return out;
}

Captured runCaptured(const std::string& command, const std::string& dir,
                     const std::string& stdinFile) {
    const std::string o = dir + "/out.txt", e = dir + "/err.txt";
    const std::string in = stdinFile.empty() ? "" : " <" + shQuote(stdinFile);
    const int rc = system((command + in + " >" + shQuote(o) + " 2>" + shQuote(e)).c_str());
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, shOutput("cat " + shQuote(o)),
            shOutput("cat " + shQuote(e))};
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

FsckInfo fsckInfo(const std::string& path) {
    FsckInfo info;
    const std::string out = shOutput("fsck.fat -n -v '" + path + "'");
    unsigned long long a = 0, b = 0;
    bool haveClusters = false, haveUsed = false, haveData = false;
    for (const std::string& line : splitLines(out)) {
        // sscanf returns 1 as soon as the number is stored, whether or not the words after it
        // match, so the phrase is looked up separately.
        if (sscanf(line.c_str(), " %llu data clusters", &a) == 1 &&
            line.find("data clusters") != std::string::npos) {
            info.clusters = (u32)a;
            haveClusters = true;
        } else if (line.find("Data area starts at byte") != std::string::npos &&
                   sscanf(line.c_str(), "Data area starts at byte %llu", &a) == 1) {
            info.dataStartByte = a;
            haveData = true;
        } else if (line.find("bytes per cluster") != std::string::npos &&
                   sscanf(line.c_str(), " %llu", &a) == 1) {
            info.bytesPerCluster = (u32)a;
        } else if (line.find("bytes per logical sector") != std::string::npos &&
                   sscanf(line.c_str(), " %llu", &a) == 1) {
            info.bytesPerSector = (u32)a;
        } else if (line.find(" clusters") != std::string::npos &&
                   line.find("files, ") != std::string::npos) {
            const char* at = strstr(line.c_str(), "files, ");
            if (sscanf(at, "files, %llu/%llu clusters", &a, &b) == 2) {
                info.usedClusters = (u32)a;
                haveUsed = true;
            }
        }
    }
    // Only these three figures decide ok; bytesPerCluster and bytesPerSector stay 0 when their
    // lines are not found.
    info.ok = haveClusters && haveUsed && haveData;
    return info;
}

bool fsckClean(const std::string& path) {
    return sh("fsck.fat -n '" + path + "'");
}

std::vector<u8> readBytes(const std::string& path, u64 offset, u32 size) {
    std::vector<u8> bytes(size);
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return {};
    const ssize_t n = pread(fd, bytes.data(), size, (off_t)offset);
    close(fd);
    // A short read, such as one crossing the end of the file, gives an empty vector rather than
    // partial data.
    if (n != (ssize_t)size)
        return {};
    return bytes;
}

bool writeBytes(const std::string& path, u64 offset, const std::vector<u8>& bytes) {
    const int fd = open(path.c_str(), O_RDWR);
    if (fd < 0)
        return false;
    const ssize_t n = pwrite(fd, bytes.data(), bytes.size(), (off_t)offset);
    close(fd);
    return n == (ssize_t)bytes.size();
}

// A failed read yields 0, the same as stored zeros. Bytes are joined lowest first, so 0x34 0x12
// gives 0x1234; width must not exceed 4, or the shift passes the 32 bits of v.
u32 readLe(const std::string& path, u64 offset, u32 width) {
    const std::vector<u8> b = readBytes(path, offset, width);
    u32 v = 0;
    for (u32 i = 0; i < b.size(); i++)
        v |= (u32)b[i] << (8 * i);
    return v;
}

bool writeLe(const std::string& path, u64 offset, u32 width, u32 value) {
    std::vector<u8> b(width);
    for (u32 i = 0; i < width; i++)
        b[i] = (u8)(value >> (8 * i));
    return writeBytes(path, offset, b);
}

u32 tableEntry(const std::vector<u8>& t, u32 bits, u32 cluster) {
    if (bits == 12) {
        // Two 12-bit entries share three bytes. Cluster 2 starts at byte 3 and takes the low 12
        // bits of the pair; cluster 3 starts at byte 4 and takes the high 12.
        const size_t at = cluster * 3 / 2;
        const u32 pair = t[at] | (t[at + 1] << 8);
        return (cluster & 1) ? pair >> 4 : pair & 0xFFF;
    }
    u32 v = 0;
    for (u32 i = 0; i < bits / 8; i++)
        v |= (u32)t[(size_t)cluster * (bits / 8) + i] << (8 * i);
    return v;
}

void setTableEntry(std::vector<u8>& t, u32 bits, u32 cluster, u32 value) {
    if (bits == 12) {
        const size_t at = cluster * 3 / 2;
        // The neighbouring entry's four bits are kept: setting cluster 3 to 0xABC leaves the low
        // half of byte 4 alone and stores 0xAB in byte 5.
        u32 pair = t[at] | (t[at + 1] << 8);
        if (cluster & 1)
            pair = (pair & 0x000F) | ((value & 0xFFF) << 4);
        else
            pair = (pair & 0xF000) | (value & 0xFFF);
        t[at] = (u8)pair;
        t[at + 1] = (u8)(pair >> 8);
        return;
    }
    for (u32 i = 0; i < bits / 8; i++)
        t[(size_t)cluster * (bits / 8) + i] = (u8)(value >> (8 * i));
}

u32 rawEntry(const std::string& path, u64 fatByte, u32 bits, u32 cluster) {
    const u64 at = fatByte + (bits == 12 ? cluster * 3 / 2 : (u64)cluster * (bits / 8));
    // Four bytes are read whatever the width, so they must all lie inside the file; otherwise the
    // marker 0xDEADDEAD comes back.
    std::vector<u8> t = readBytes(path, at, 4);
    if (t.empty())
        return 0xDEADDEAD;
    // Re-base the entry onto the bytes read.
    if (bits == 12)
        return (cluster & 1) ? (t[0] | (t[1] << 8)) >> 4 : (t[0] | (t[1] << 8)) & 0xFFF;
    // The bytes already start at the entry, hence index 0; the 12-bit case above still needs the
    // real cluster number for its parity.
    return tableEntry(t, bits, 0);
}

bool setRawEntry(const std::string& path, u64 fatByte, u32 bits, u32 cluster, u32 value) {
    const u64 at = fatByte + (bits == 12 ? cluster * 3 / 2 : (u64)cluster * (bits / 8));
    // Exactly the bytes holding the entry are read, changed and written back, so nothing beyond
    // them is touched.
    std::vector<u8> t = readBytes(path, at, bits == 12 ? 2 : bits / 8);
    if (t.empty())
        return false;
    if (bits == 12) {
        u32 pair = t[0] | (t[1] << 8);
        pair = (cluster & 1) ? (pair & 0x000F) | ((value & 0xFFF) << 4)
                             : (pair & 0xF000) | (value & 0xFFF);
        t[0] = (u8)pair;
        t[1] = (u8)(pair >> 8);
    } else {
        setTableEntry(t, bits, 0, value);
    }
    return writeBytes(path, at, t);
}

// The alignment holds for each slot, not just the first, because TEST_CACHE_BYTES, 262144, is a
// multiple of 32.
alignas(32) static u8 cacheBuffers[IMAGEDEV_SLOTS][TEST_CACHE_BYTES];
static FatPartition partitions[IMAGEDEV_SLOTS];

u8* cacheBufferOf(u32 slot) {
    return cacheBuffers[slot];
}
FatPartition* partitionOf(u32 slot) {
    return &partitions[slot];
}

// The slot picks device, record and cache together, so it must be below IMAGEDEV_SLOTS, and a
// second mount in a slot reuses the same storage.
FatPartition* mountImage(u32 slot, const std::string& path, const ImageDevConfig& config,
                         u32 startSector) {
    BlockDevice* device = imagedev_open(slot, path.c_str(), config);
    if (!device)
        return nullptr;
    return FAT_partition_constructor(device, &partitions[slot], cacheBuffers[slot],
                                     TEST_CACHE_BYTES, startSector);
}

void closeAllSlots() {
    for (u32 i = 0; i < IMAGEDEV_SLOTS; i++) {
        imagedev_close(i);
        imagedev_clearFaults(i);
    }
}

u32 entryBits(const FatPartition* p) {
    return p->fsType == FS_FAT12 ? 12 : p->fsType == FS_FAT16 ? 16 : 32;
}
