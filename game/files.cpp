// The game's file factory NewFile and its file code: a file object holds the game's own
// copy of the path and a disc file-info record that DVDOpen fills; reads and closes go
// through the disc functions' veneers, so a module's replacements take them.
#include "game/internal.h"
#include "machine/memory.h"
#include "machine/veneers.h"

namespace {

// One slot of the pool. The handle given to callers is the slot's own address as a 32-bit word,
// and `used` alone decides whether that handle is open.
struct GameFile {
    DVDFileInfo info;
    u32 mode;
    u32 used;
    char path[GAME_FILE_PATH_MAX];
};

enum : u32 { GAME_FILES = 32, READ_CHUNK = 0x10000, STATUS_POLL_LIMIT = 1000 };
// The pool is a fixed address range that nothing allocates, so this check is what keeps the last
// slot inside the area for game objects.
static_assert(GAME_FILES_BASE + GAME_FILES * sizeof(GameFile) <= MEM_GAME_OBJECTS_END);

GameFile* pool() {
    return (GameFile*)(uintptr_t)GAME_FILES_BASE;
}

// F is the pointer type the address is cast to. Nothing checks it against the function behind the
// name, so the caller must spell the signature correctly.
template <typename F> F veneer(const char* name) {
    return (F)(uintptr_t)veneer_address(name);
}

// Compares the handle with slot addresses instead of dereferencing it, so 0, a closed handle or an
// address inside a slot gives null. A handle turns valid again once its slot is reused.
GameFile* fileAt(u32 file) {
    for (u32 i = 0; i < GAME_FILES; i++)
        if ((u32)(uintptr_t)&pool()[i] == file && pool()[i].used)
            return &pool()[i];
    return nullptr;
}

u32 asyncCallbacks;
s32 asyncResult;

void asyncDone(s32 result, DVDFileInfo*) {
    asyncCallbacks++;
    asyncResult = result;
}

// One read through the asynchronous call, waited for by polling its command block.
s32 readAsync(DVDFileInfo* info, u8* buffer, s32 length, s32 offset) {
    auto read =
        veneer<BOOL (*)(DVDFileInfo*, void*, s32, s32, DVDCallback, s32)>("DVDReadAsyncPrio");
    auto status = veneer<s32 (*)(const DVDCommandBlock*)>("DVDGetCommandBlockStatus");
    // The count before the call lets the end of the function tell this read's completion from
    // earlier ones.
    u32 before = asyncCallbacks;
    asyncResult = -1;
    if (!read(info, buffer, length, offset, &asyncDone, 2))
        return -1;
    for (u32 i = 0; i < STATUS_POLL_LIMIT && status(&info->cb) != 0; i++) {
    }
    // Exactly one completion must have arrived. Reaching the poll limit without a callback, or an
    // idle status without one, counts as a failed read.
    return asyncCallbacks == before + 1 ? asyncResult : -1;
}

} // namespace

u32 game_new_file(const char* path, int mode) {
    // The terminator has to fit too: 299 characters are accepted, 300 are refused.
    if (!path || strnlen(path, GAME_FILE_PATH_MAX) == GAME_FILE_PATH_MAX)
        return 0;
    GameFile* f = nullptr;
    for (u32 i = 0; i < GAME_FILES && !f; i++)
        if (!pool()[i].used)
            f = &pool()[i];
    if (!f)
        return 0;
    // Clearing comes first because it would wipe the fields set below, and the path is copied
    // before the open because DVDOpen is given the slot's copy.
    memset(f, 0, sizeof *f);
    f->used = 1;
    f->mode = (u32)mode;
    strcpy(f->path, path);
    if (!veneer<BOOL (*)(const char*, DVDFileInfo*)>("DVDOpen")(f->path, &f->info)) {
        f->used = 0;
        return 0;
    }
    return (u32)(uintptr_t)f;
}

// Frees all slots without DVDClose, so handles from before stop resolving.
void game_reset_files(void) {
    memset(pool(), 0, GAME_FILES * sizeof(GameFile));
    asyncCallbacks = 0;
}

const char* game_file_path(u32 file) {
    GameFile* f = fileAt(file);
    return f ? f->path : nullptr;
}

DVDFileInfo* game_file_info(u32 file) {
    GameFile* f = fileAt(file);
    return f ? &f->info : nullptr;
}

u32 game_file_mode(u32 file) {
    GameFile* f = fileAt(file);
    return f ? f->mode : 0;
}

bool game_close_file(u32 file) {
    GameFile* f = fileAt(file);
    if (!f)
        return false;
    BOOL closed = veneer<BOOL (*)(DVDFileInfo*)>("DVDClose")(&f->info);
    f->used = 0;
    return closed;
}

u32 game_async_callbacks(void) {
    return asyncCallbacks;
}

s64 game_read_file_stream(const char* path, s64 limit, bool async, GameReadSink sink, void* user,
                          char* opened, u32 openedSize, bool* fromCard, s64* fileLength) {
    // The outputs get their failure values before anything can return early.
    if (opened && openedSize)
        opened[0] = '\0';
    if (fromCard)
        *fromCard = false;
    if (fileLength)
        *fileLength = -1;
    // Called through the game address, not as game_new_file, so that a branch written over the
    // entry takes effect.
    auto newFile = (u32(*)(const char*, int))(uintptr_t)GAME_NEW_FILE;
    u32 file = newFile(path, 0);
    GameFile* f = fileAt(file);
    if (!f)
        return -1;
    if (opened && openedSize)
        snprintf(opened, openedSize, "%s", f->path);
    if (fromCard)
        *fromCard = f->info.startAddr > 0x80000000u;
    if (fileLength)
        *fileLength = f->info.length;
    auto read = veneer<s32 (*)(DVDFileInfo*, void*, s32, s32, s32)>("DVDReadPrio");
    // Static, so the bytes handed to a sink last just until the next read overwrites them.
    static u8 piece[READ_CHUNK];
    // A 70000-byte file with limit -1 or 100000 gives length 70000, read as 65536 and then 4464
    // bytes.
    s64 length = limit < 0 || (u64)limit > f->info.length ? (s64)f->info.length : limit;
    s64 done = 0;
    while (done < length) {
        s32 n = length - done < (s64)READ_CHUNK ? (s32)(length - done) : (s32)READ_CHUNK;
        s32 got = async ? readAsync(&f->info, piece, n, (s32)done)
                        : read(&f->info, piece, n, (s32)done, 2);
        // A failure discards the count, even if earlier pieces already reached the sink.
        if (got < 0) {
            done = -1;
            break;
        }
        done += got;
        // The piece a sink refuses is already included in the returned count.
        if (got > 0 && !sink(user, piece, (u32)got))
            break;
        // A short read ends the loop; a result of 0 would otherwise repeat forever.
        if (got < n)
            break;
    }
    game_close_file(file);
    return done;
}

namespace {

struct FlatTarget {
    u8* at;
};

// Does no bounds check: the limit passed by game_read_file is what keeps the copy within `size`
// bytes.
bool copyPiece(void* user, const u8* bytes, u32 length) {
    FlatTarget* t = (FlatTarget*)user;
    memcpy(t->at, bytes, length);
    t->at += length;
    return true;
}

} // namespace

s32 game_read_file(const char* path, void* buffer, s32 size, bool async, char* opened,
                   u32 openedSize, bool* fromCard) {
    FlatTarget target = {(u8*)buffer};
    return (s32)game_read_file_stream(path, size, async, copyPiece, &target, opened, openedSize,
                                      fromCard);
}
