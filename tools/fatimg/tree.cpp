// fatimg's commands over whole trees and between the image and the host: get and get -r,
// put -r, cp within the image, rm -r and mkdir -p; the path helpers and the progress line
// they share.
#include "tools/fatimg/fatimg.h"

#include "loader/bytes.h"
#include "cordvol/errors.h"
#include "cordvol/file.h"
#include "cordvol/dirlist.h"
#include "cordvol/paths.h"
#include "cordvol/write.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::string imagePathArg(const char* word) {
    if (word[0] != ':' || word[1] != ':')
        return word;
    const char* rest = word + 2;
    while (*rest == '/')
        rest++;
    return std::string("/") + rest;
}

std::string joinPath(const std::string& dir, const std::string& name) {
    if (dir.empty())
        return name;
    const char last = dir.back();
    return dir + (last == '/' || last == ':' ? "" : "/") + name;
}

std::string imageBaseName(const std::string& path) {
    const char* rest = _FAT_file_skipDevice(path.c_str());
    std::string p = rest ? rest : path.c_str();
    while (!p.empty() && p.back() == '/')
        p.pop_back();
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

bool isDirectoryEntry(const DirEntry* entry) {
    return (entry->entryData[DIRENT_ATTR] & ATTR_DIRECTORY) != 0;
}

// A directory's first cluster, the root's (0 on FAT12/16) for the ".." that means it.
static u32 directoryCluster(const DirEntry* entry) {
    const u32 cluster = _FAT_directory_entryGetCluster(&partition, entry->entryData);
    return cluster == 0 ? partition.rootDirCluster : cluster;
}

bool sameEntry(const DirEntry* a, const DirEntry* b) {
    // A directory is reached through its own slot, "." or ".." (and the root has no slot):
    // its cluster tells it. A file has its one short slot.
    if (isDirectoryEntry(a) || isDirectoryEntry(b))
        return isDirectoryEntry(a) && isDirectoryEntry(b) &&
               directoryCluster(a) == directoryCluster(b);
    return _FAT_directory_samePosition(&a->dataEnd, &b->dataEnd);
}

bool withinDirectory(const std::string& path, u32 cluster) {
    // Every path lies below the root.
    if (cluster == partition.rootDirCluster)
        return true;
    const char* rest = _FAT_file_skipDevice(path.c_str());
    if (!rest)
        return false;
    for (size_t at = (size_t)(rest - path.c_str()); at <= path.size(); at++) {
        if (at < path.size() && path[at] != '/')
            continue;
        const std::string prefix = path.substr(0, at);
        DirEntry entry;
        if (!prefix.empty() && prefix.back() != '/' && prefix.back() != ':' &&
            findEntry(prefix.c_str(), &entry) && isDirectoryEntry(&entry) &&
            directoryCluster(&entry) == cluster)
            return true;
    }
    return false;
}

// --- the progress line -------------------------------------------------------------------

enum : u64 { PROGRESS_MIN_BYTES = 4u << 20 };

static double secondsNow() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

static void formatBytes(double bytes, char* text, size_t size) {
    if (bytes >= 1024.0 * 1024.0)
        snprintf(text, size, "%.1f MiB", bytes / (1024.0 * 1024.0));
    else
        snprintf(text, size, "%.0f KiB", bytes / 1024.0);
}

static void showProgress(Transfer* t, double now) {
    const double elapsed = now - t->startedAt;
    const double rate = elapsed > 0 ? (double)t->doneBytes / elapsed : 0;
    const u32 left =
        rate > 0 ? (u32)((double)(t->totalBytes - std::min(t->doneBytes, t->totalBytes)) / rate)
                 : 0;
    char done[32], total[32], speed[32];
    formatBytes((double)t->doneBytes, done, sizeof done);
    formatBytes((double)t->totalBytes, total, sizeof total);
    formatBytes(rate, speed, sizeof speed);
    fprintf(stderr, "\r%s of %s, %s/s, %u:%02u left   ", done, total, speed, left / 60, left % 60);
    t->shown = true;
    t->shownAt = now;
}

// Takes the line off the screen before other output.
static void hideProgress(Transfer* t) {
    if (t->shown)
        fprintf(stderr, "\r%79s\r", "");
    t->shown = false;
}

void transferBegin(Transfer* t, u64 bytes, u32 files, bool verbose) {
    *t = Transfer();
    t->totalBytes = bytes;
    t->totalFiles = files;
    t->verbose = verbose;
    t->progress = bytes > PROGRESS_MIN_BYTES && isatty(STDERR_FILENO);
    t->startedAt = t->shownAt = secondsNow();
}

void transferAdvance(Transfer* t, u64 bytes) {
    t->doneBytes += bytes;
    if (!t->progress)
        return;
    const double now = secondsNow();
    if (now - t->shownAt >= 0.25 || !t->shown)
        showProgress(t, now);
}

void transferFileDone(Transfer* t, const std::string& from, const char* to) {
    t->doneFiles++;
    if (!t->verbose)
        return;
    hideProgress(t);
    if (to)
        printf("%s -> %s\n", from.c_str(), to);
    else
        printf("removed %s\n", from.c_str());
    fflush(stdout);
}

int transferEnd(Transfer* t, const char* command, int rc) {
    if (t->progress && rc == 0) {
        showProgress(t, secondsNow());
        fputc('\n', stderr);
        t->shown = false; // the last figures stay
    }
    hideProgress(t);
    if (rc != 0 && t->totalFiles > 1)
        fprintf(stderr, "fatimg: %s: %u of %u files copied (%llu bytes) before the failure\n",
                command, t->doneFiles, t->totalFiles, (unsigned long long)t->doneBytes);
    return rc;
}

// --- plans: what a recursive command copies, in order -------------------------------------

struct CopyItem {
    std::string from, to;
    bool directory;
    u64 size;
};

static u64 planBytes(const std::vector<CopyItem>& items, u32* files) {
    u64 bytes = 0;
    *files = 0;
    for (const CopyItem& item : items)
        if (!item.directory) {
            bytes += item.size;
            (*files)++;
        }
    return bytes;
}

static std::string hostJoin(const std::string& dir, const std::string& name) {
    return dir + (!dir.empty() && dir.back() == '/' ? "" : "/") + name;
}

// The directory `from` of the image and everything below it, each directory before what
// it holds, in on-disk order; `to` is where it goes (on the host when `toHost`). `seen`
// holds the directories walked, so that a damaged tree that loops ends. False after
// reporting a directory that cannot be read.
static bool planImageTree(const std::string& from, const std::string& to, bool toHost,
                          std::vector<CopyItem>* items, std::vector<u32>* seen) {
    items->push_back({from, to, true, 0});
    FatDirIter dir;
    static char name[DIR_NAME_MAX];
    if (!FAT_diropen(&dir, &partition, from.c_str())) {
        failErrno(from.c_str());
        return false;
    }
    if (std::find(seen->begin(), seen->end(), dir.firstCluster) != seen->end()) {
        FAT_dirclose(&dir);
        fail(from.c_str(), "directory listed before: the tree loops");
        return false;
    }
    seen->push_back(dir.firstCluster);
    std::vector<CopyItem> below;
    for (DirEntry shown = dir.entry; FAT_dirnext(&dir, name, nullptr) == 0; shown = dir.entry) {
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
            continue;
        below.push_back({joinPath(from, name), toHost ? hostJoin(to, name) : joinPath(to, name),
                         isDirectoryEntry(&shown), le32(shown.entryData + DIRENT_SIZE)});
    }
    const bool ended = errorWord() == FATERR_ENOENT;
    if (!ended)
        failErrno(from.c_str());
    FAT_dirclose(&dir);
    if (!ended)
        return false;
    for (const CopyItem& item : below) {
        if (!item.directory)
            items->push_back(item);
        else if (!planImageTree(item.from, item.to, toHost, items, seen))
            return false;
    }
    return true;
}

// The host folder `from` and everything below it, in name order; `ancestors` holds the
// folders on the way (device, inode), so that a link back up is refused.
static bool planHostTree(const std::string& from, const std::string& to,
                         std::vector<CopyItem>* items,
                         std::vector<std::pair<u64, u64>>* ancestors) {
    items->push_back({from, to, true, 0});
    DIR* d = opendir(from.c_str());
    if (!d) {
        fail(from.c_str(), strerror(errno));
        return false;
    }
    std::vector<std::string> names;
    while (const dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string child = hostJoin(from, name);
        struct stat st;
        if (stat(child.c_str(), &st) != 0) {
            fail(child.c_str(), strerror(errno));
            return false;
        }
        if (S_ISREG(st.st_mode)) {
            items->push_back({child, joinPath(to, name), false, (u64)st.st_size});
        } else if (S_ISDIR(st.st_mode)) {
            // Windows' stat gives every folder inode 0: no loop can be told there.
            const std::pair<u64, u64> id((u64)st.st_dev, (u64)st.st_ino);
            if (st.st_ino != 0 &&
                std::find(ancestors->begin(), ancestors->end(), id) != ancestors->end()) {
                fail(child.c_str(), "a link to a folder above it: the tree loops");
                return false;
            }
            ancestors->push_back(id);
            const bool planned = planHostTree(child, joinPath(to, name), items, ancestors);
            ancestors->pop_back();
            if (!planned)
                return false;
        } else {
            fail(child.c_str(), "neither a file nor a folder");
            return false;
        }
    }
    return true;
}

std::string hostBaseName(const char* path) {
    std::string p = path;
    while (p.size() > 1 && strchr(KRVN_HOST_SEPARATORS, p.back()))
        p.pop_back();
    const size_t slash = p.find_last_of(KRVN_HOST_SEPARATORS);
    std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
    if (base == "." || base == ".." || base.empty() || base.back() == ':') {
        char resolved[PATH_MAX];
        if (!realpath(path, resolved))
            return "";
        const char* last = strrchr(resolved, '/');
        base = last ? last + 1 : "";
    }
    return base;
}

static bool isHostDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A folder on the host; one that exists already is taken as it is.
static bool makeHostDirectory(const std::string& path) {
    if (mkdir(path.c_str(), 0777) == 0 || (errno == EEXIST && isHostDirectory(path)))
        return true;
    fail(path.c_str(), strerror(errno));
    return false;
}

// A directory on the image; one that exists already is taken as it is. `name`, when
// given, is what the volume makes: its name within the current directory, which is
// `path`'s.
static bool makeImageDirectory(const std::string& path, const char* name = nullptr) {
    const char* made = name ? name : path.c_str();
    if (FAT_mkdir(&partition, made) == 0)
        return true;
    const s32 error = errorWord();
    DirEntry entry;
    if (error == FATERR_EEXIST && findEntry(made, &entry) && isDirectoryEntry(&entry))
        return true;
    failCreate(path.c_str(), error);
    return false;
}

// The volume's current directory while a tree is copied in: each item is made by its
// name within its directory, which is looked up once for all the items it holds (the
// whole path of every file walked each folder above it again, the largest with hundreds
// of long names, once per file).
struct WorkingDirectory {
    std::string path; // of the image, absolute; empty while the volume's own stands
    u32 saved;        // the volume's current directory before the copy
};

// Makes the directory `parent` (an absolute path of the image) the current one, found
// by its name from the current one when it lies just below it: true, or false when it is
// no directory that can be found (the item is then made by its whole path, and reports
// what is wrong).
static bool enterDirectory(WorkingDirectory* wd, const std::string& parent) {
    if (parent == wd->path)
        return true;
    const bool below = !wd->path.empty() && parent.size() > wd->path.size() &&
                       parent.compare(0, wd->path.size(), wd->path) == 0 &&
                       (wd->path.back() == '/' || parent[wd->path.size()] == '/');
    const std::string rest =
        below ? parent.substr(wd->path.size() + (wd->path.back() == '/' ? 0 : 1)) : "";
    const bool byName = below && !rest.empty() && rest.find_first_of("/:") == std::string::npos;
    DirEntry entry;
    if (!findEntry(byName ? rest.c_str() : parent.c_str(), &entry) || !isDirectoryEntry(&entry)) {
        OSLockMutex(&partition.lock);
        partition.cwdCluster = wd->saved;
        OSUnlockMutex(&partition.lock);
        wd->path.clear();
        return false;
    }
    OSLockMutex(&partition.lock);
    partition.cwdCluster = _FAT_directory_entryGetCluster(&partition, entry.entryData);
    OSUnlockMutex(&partition.lock);
    wd->path = parent;
    return true;
}

// Makes the item `to` (a directory or a copy of host file `from`) by its name within its
// directory when `to` is an absolute path, and by its whole path otherwise: 0 or 1.
static int putItem(WorkingDirectory* wd, const CopyItem& item, Transfer* t) {
    const std::string& to = item.to;
    const size_t slash = to.rfind('/');
    const std::string name = slash == std::string::npos ? "" : to.substr(slash + 1);
    // A name with ':' would read as a device prefix on its own.
    const bool byName = to[0] == '/' && !name.empty() && name.find(':') == std::string::npos &&
                        enterDirectory(wd, slash == 0 ? "/" : to.substr(0, slash));
    if (item.directory)
        return makeImageDirectory(to, byName ? name.c_str() : nullptr) ? 0 : 1;
    return putFile(item.from.c_str(), to, t, byName ? name.c_str() : nullptr);
}

// --- get ----------------------------------------------------------------------------------

static bool writeAll(int fd, const char* bytes, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, bytes, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        size -= (size_t)n;
    }
    return true;
}

// Copies the image's file `path` to host file `local` (- for standard output); a copy that
// fails is removed. 0, or 1 after reporting why not.
static int getFile(const std::string& path, const std::string& local, Transfer* t) {
    static FatFile file;
    if (FAT_open(&file, &partition, path.c_str(), FAT_O_RDONLY) == -1)
        return failErrno(path.c_str());
    const bool toStdout = local == "-";
    const int fd =
        toStdout ? STDOUT_FILENO : open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) {
        FAT_close(&file);
        return fail(local.c_str(), strerror(errno));
    }
    int rc = 0;
    for (;;) {
        clearErrorWord();
        const int n = FAT_read(&file, readBuffer, FATIMG_CHUNK);
        // A read that ends at the file's end may store EOVERFLOW and still be whole.
        if (n < 0 || (errorWord() != 0 && errorWord() != FATERR_EOVERFLOW)) {
            rc = failErrno(path.c_str());
            break;
        }
        if (n == 0)
            break;
        if (!writeAll(fd, readBuffer, (size_t)n)) {
            rc = fail(toStdout ? "stdout" : local.c_str(), strerror(errno));
            break;
        }
        transferAdvance(t, (u64)n);
    }
    FAT_close(&file);
    if (!toStdout) {
        if (close(fd) != 0 && rc == 0)
            rc = fail(local.c_str(), strerror(errno));
        if (rc != 0)
            unlink(local.c_str());
    }
    if (rc == 0)
        transferFileDone(t, path, local.c_str());
    return rc;
}

int commandGet(int argc, char** argv) {
    static const char* const names[] = {"PATH", "LOCAL"};
    CommandArgs args;
    if (int rc = parseCommandArgs("get", argc, argv, "rv", names, 1, 2, &args))
        return rc;
    const std::string path = imagePathArg(args.operands[0]);
    const bool given = args.operands.size() == 2;
    std::string local = given ? args.operands[1] : ".";
    if (int rc = mount(false))
        return rc;
    DirEntry entry;
    int rc = 0;
    Transfer t;
    if (!lookUp(path.c_str(), &entry)) {
        rc = failErrno(path.c_str());
    } else if (isDirectoryEntry(&entry) && !args.has('r')) {
        rc = fail(path.c_str(), "Is a directory (get -r copies a directory tree)");
    } else if (isDirectoryEntry(&entry) && local == "-") {
        rc = fail(path.c_str(), "Is a directory: a tree cannot go to standard output");
    } else {
        // Into an existing folder under the source's own name, as cp does; the root's
        // contents go into the folder itself.
        if (local != "-" && isHostDirectory(local) && !imageBaseName(path).empty())
            local = hostJoin(local, imageBaseName(path));
        if (!isDirectoryEntry(&entry)) {
            transferBegin(&t, le32(entry.entryData + DIRENT_SIZE), 1, args.has('v'));
            rc = transferEnd(&t, "get", getFile(path, local, &t));
        } else {
            std::vector<CopyItem> items;
            std::vector<u32> seen;
            if (!planImageTree(path, local, true, &items, &seen)) {
                rc = 1;
            } else {
                u32 files;
                const u64 bytes = planBytes(items, &files);
                transferBegin(&t, bytes, files, args.has('v'));
                for (const CopyItem& item : items) {
                    if (item.directory ? !makeHostDirectory(item.to)
                                       : getFile(item.from, item.to, &t) != 0) {
                        rc = 1;
                        break;
                    }
                }
                rc = transferEnd(&t, "get", rc);
            }
        }
    }
    if (fflush(stdout) != 0 && rc == 0)
        rc = fail("stdout", "write failed");
    unmount();
    return rc;
}

// --- put -r -------------------------------------------------------------------------------

int putTree(const char* src, const std::string& path, Transfer* t) {
    // Windows' stat refuses a folder named with a separator at its end.
    std::string bare = src;
    while (bare.size() > 1 && strchr(KRVN_HOST_SEPARATORS, bare.back()) &&
           bare[bare.size() - 2] != ':')
        bare.pop_back();
    struct stat st;
    if (stat(bare.c_str(), &st) != 0)
        return fail(src, strerror(errno));
    DirEntry entry;
    const bool intoDirectory = findEntry(path.c_str(), &entry) && isDirectoryEntry(&entry);
    const std::string name = hostBaseName(src);
    std::string target = path;
    if (intoDirectory && !(name.empty() && S_ISDIR(st.st_mode)))
        target = joinPath(path, name);
    if (!S_ISDIR(st.st_mode)) {
        transferBegin(t, (u64)st.st_size, 1, t->verbose);
        return transferEnd(t, "put", putFile(src, target, t));
    }
    std::vector<CopyItem> items;
    std::vector<std::pair<u64, u64>> ancestors{{(u64)st.st_dev, (u64)st.st_ino}};
    if (!planHostTree(src, target, &items, &ancestors))
        return 1;
    u32 files;
    const u64 bytes = planBytes(items, &files);
    transferBegin(t, bytes, files, t->verbose);
    int rc = 0;
    WorkingDirectory wd = {"", partition.cwdCluster};
    for (const CopyItem& item : items) {
        if (putItem(&wd, item, t) != 0) {
            rc = 1;
            break;
        }
    }
    OSLockMutex(&partition.lock);
    partition.cwdCluster = wd.saved;
    OSUnlockMutex(&partition.lock);
    return transferEnd(t, "put", rc);
}

// --- cp -----------------------------------------------------------------------------------

// Copies the image's file `from` to `to`, creating or truncating it; a copy that runs out
// of space is removed. 0, or 1 after reporting why not.
static int copyImageFile(const std::string& from, const std::string& to, Transfer* t) {
    static FatFile in, out;
    if (FAT_open(&in, &partition, from.c_str(), FAT_O_RDONLY) == -1)
        return failErrno(from.c_str());
    if (FAT_open(&out, &partition, to.c_str(), FAT_O_WRONLY | FAT_O_CREAT | FAT_O_TRUNC) == -1) {
        const s32 error = errorWord();
        FAT_close(&in);
        return failCreate(to.c_str(), error);
    }
    int rc = 0;
    bool full = false;
    for (;;) {
        clearErrorWord();
        const int n = FAT_read(&in, readBuffer, FATIMG_CHUNK);
        if (n < 0 || (errorWord() != 0 && errorWord() != FATERR_EOVERFLOW)) {
            rc = failErrno(from.c_str());
            break;
        }
        if (n == 0)
            break;
        clearErrorWord();
        if (FAT_write(&out, readBuffer, (size_t)n) != n) {
            full = errorWord() == FATERR_ENOSPC;
            rc = full ? 1 : failErrno(to.c_str());
            break;
        }
        transferAdvance(t, (u64)n);
    }
    FAT_close(&in);
    if (FAT_close(&out) != 0 && rc == 0)
        rc = failErrno(to.c_str());
    if (full)
        rc = removePartialCopy(to.c_str(), to.c_str(), false);
    if (rc == 0)
        transferFileDone(t, from, to.c_str());
    return rc;
}

int commandCp(int argc, char** argv) {
    static const char* const names[] = {"SRC", "PATH"};
    CommandArgs args;
    if (int rc = parseCommandArgs("cp", argc, argv, "rv", names, 2, 2, &args))
        return rc;
    const std::string from = imagePathArg(args.operands[0]);
    std::string to = imagePathArg(args.operands[1]);
    if (int rc = mount(true))
        return rc;
    DirEntry source, existing;
    if (!lookUp(from.c_str(), &source))
        return unmountChanged(failErrno(from.c_str()));
    const bool directory = isDirectoryEntry(&source);
    if (directory && !args.has('r'))
        return unmountChanged(fail(from.c_str(), "Is a directory (cp -r copies a directory tree)"));
    // Into an existing directory under the source's own name, as cp does.
    if (findEntry(to.c_str(), &existing) && isDirectoryEntry(&existing) &&
        !sameEntry(&source, &existing))
        to = joinPath(to, imageBaseName(from));
    if (findEntry(to.c_str(), &existing) && sameEntry(&source, &existing))
        return unmountChanged(fail(to.c_str(), "is the source itself"));
    if (directory && withinDirectory(to, directoryCluster(&source)))
        return unmountChanged(fail(to.c_str(), "cannot copy a directory into its own subtree"));
    Transfer t;
    if (!directory) {
        transferBegin(&t, le32(source.entryData + DIRENT_SIZE), 1, args.has('v'));
        return unmountChanged(transferEnd(&t, "cp", copyImageFile(from, to, &t)));
    }
    std::vector<CopyItem> items;
    std::vector<u32> seen;
    if (!planImageTree(from, to, false, &items, &seen))
        return unmountChanged(1);
    u32 files;
    const u64 bytes = planBytes(items, &files);
    transferBegin(&t, bytes, files, args.has('v'));
    int rc = 0;
    for (const CopyItem& item : items) {
        if (item.directory ? !makeImageDirectory(item.to)
                           : copyImageFile(item.from, item.to, &t) != 0) {
            rc = 1;
            break;
        }
    }
    return unmountChanged(transferEnd(&t, "cp", rc));
}

// --- mkdir -p and rm -r -------------------------------------------------------------------

int makeDirectories(const std::string& path) {
    const char* rest = _FAT_file_skipDevice(path.c_str());
    if (!rest) {
        FAT_mkdir(&partition, path.c_str());
        return failErrno(path.c_str());
    }
    // Each directory on the way, from the top: made where missing.
    for (size_t at = (size_t)(rest - path.c_str()); at <= path.size(); at++) {
        if (at < path.size() && path[at] != '/')
            continue;
        const std::string prefix = path.substr(0, at);
        if (prefix.empty() || prefix.back() == '/' || prefix.back() == ':')
            continue;
        DirEntry entry;
        if (!findEntry(prefix.c_str(), &entry)) {
            if (!makeImageDirectory(prefix))
                return 1;
        } else if (!isDirectoryEntry(&entry)) {
            return fail(prefix.c_str(),
                        at == path.size() ? reasonOf(FATERR_EEXIST) : reasonOf(FATERR_ENOTDIR));
        }
    }
    return 0;
}

int removeTree(const std::string& path, bool verbose) {
    DirEntry entry, root;
    if (!lookUp(path.c_str(), &entry))
        return failErrno(path.c_str());
    if (isDirectoryEntry(&entry) && findEntry("/", &root) && sameEntry(&entry, &root))
        return fail(path.c_str(), "the root directory cannot be removed");
    std::vector<CopyItem> items;
    std::vector<u32> seen;
    if (!isDirectoryEntry(&entry))
        items.push_back({path, "", false, 0});
    else if (!planImageTree(path, "", false, &items, &seen))
        return 1;
    // What a directory holds goes before the directory.
    Transfer t;
    transferBegin(&t, 0, (u32)items.size(), verbose);
    for (size_t i = items.size(); i-- > 0;) {
        if (FAT_unlink(&partition, items[i].from.c_str()) != 0) {
            failErrno(items[i].from.c_str());
            if (items.size() > 1)
                fprintf(stderr, "fatimg: rm: %u of %u entries removed before the failure\n",
                        t.doneFiles, (u32)items.size());
            return 1;
        }
        transferFileDone(&t, items[i].from, nullptr);
    }
    return 0;
}
