// The C library's streams and file calls for bare-metal programs: standard output and
// standard error become UART lines for the host runner; files open read-only from the
// in-memory table; the printf family formats through metal_vformat.
#define _LARGEFILE64_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "metal/files.h"
#include "metal/format.h"
#include "metal/runtime.h"
#include "metal/uart.h"

namespace {

// Text for a standard stream gathers in its line buffer and goes to the UART as one escaped line
// at each newline, while an opened file is read straight from the data of its table entry. A FILE*
// is really a pointer into streams, where channel tells the two kinds apart. metal_streams_init
// must run before the first output, since until then the channels are 0 and writes are refused.
// open and pread64 use the separate descriptors table, which holds no position. fopen and open
// hand out slots from 3 up, leaving the first three to the standard streams.
enum { LINE_CAPACITY = 2048, STREAMS = 16, DESCRIPTORS = 16 };

struct Stream {
    bool used;
    int channel; // 1 standard output, 2 standard error, 0 a file
    const MetalFile* file;
    u64 position;
    bool eof, error;
    char line[LINE_CAPACITY];
    u32 lineLength;
};

Stream streams[STREAMS];
// The index is the file descriptor, and a null entry is a free one.
const MetalFile* descriptors[DESCRIPTORS];

// Sends one line: "CHANNEL|" then the text, escaped, then '\r'.
void sendLine(int channel, const char* text, u32 length) {
    // Sized for the worst case: 2048 bytes that all need escaping make 8192 characters, and the
    // channel, the bar and the closing '\r' take 3 of the 8 spare ones.
    static char out[LINE_CAPACITY * 4 + 8];
    u32 n = 0;
    out[n++] = (char)('0' + channel);
    out[n++] = '|';
    static const char hex[] = "0123456789ABCDEF";
    for (u32 i = 0; i < length; i++) {
        u8 c = (u8)text[i];
        // Dolphin reads the bytes as Shift-JIS, where 0x5C and 0x7E are not ASCII.
        if ((c >= 0x20 && c < 0x7E && c != '\\') || c == '\t') {
            out[n++] = (char)c;
        } else {
            // A '\r' inside the text goes out as \x0D, so it cannot be taken for the end of the
            // line.
            out[n++] = '\\';
            out[n++] = 'x';
            out[n++] = hex[c >> 4];
            out[n++] = hex[c & 15];
        }
    }
    out[n++] = '\r';
    uart_write(out, n);
}

// Sends nothing for an empty buffer, unlike a newline in streamPut, which sends a line even when
// it is blank.
void flushLine(Stream* s) {
    if (s->lineLength) {
        sendLine(s->channel, s->line, s->lineLength);
        s->lineLength = 0;
    }
}

void streamPut(Stream* s, const char* text, size_t n) {
    for (size_t i = 0; i < n; i++) {
        if (text[i] == '\n') {
            sendLine(s->channel, s->line, s->lineLength);
            s->lineLength = 0;
        } else {
            // Text longer than 2048 bytes without a newline is split over several lines. The check
            // comes before the store, so a line of exactly 2048 bytes still goes out as one.
            if (s->lineLength == LINE_CAPACITY)
                flushLine(s);
            s->line[s->lineLength++] = text[i];
        }
    }
}

Stream* streamOf(FILE* f) {
    return (Stream*)f;
}

void streamSink(void* context, const char* text, size_t n) {
    streamPut((Stream*)context, text, n);
}

struct Buffer {
    char* at;
    size_t room; // bytes left, NUL included
};

void bufferSink(void* context, const char* text, size_t n) {
    Buffer* b = (Buffer*)context;
    // Leaves the last byte for the NUL, and keeps room - 1 from wrapping when room is 0. With a
    // size of 4, "hello" stores "hel", room falls to 1 and later text is dropped.
    if (b->room <= 1)
        return;
    size_t k = n < b->room - 1 ? n : b->room - 1;
    memcpy(b->at, text, k);
    b->at += k;
    b->room -= k;
}

Stream* standard(int channel) {
    Stream* s = &streams[channel];
    s->used = true;
    s->channel = channel;
    return s;
}

void fillStat(const MetalFile* f, bool folder, struct stat64* st) {
    memset(st, 0, sizeof *st);
    st->st_mode = folder ? S_IFDIR | 0555 : S_IFREG | 0444;
    st->st_size = f ? (off64_t)f->size : 0;
    st->st_nlink = 1;
    st->st_blksize = 512;
}

} // namespace

FILE* stdout = (FILE*)&streams[1];
FILE* stderr = (FILE*)&streams[2];
FILE* stdin = (FILE*)&streams[0];

extern "C" void metal_streams_init(void) {
    standard(1);
    standard(2);
}

// Sends a last line that had no '\n'; fflush does not do this, so without this call at exit that
// text would be lost.
extern "C" void metal_streams_flush(void) {
    flushLine(&streams[1]);
    flushLine(&streams[2]);
}

extern "C" int vfprintf(FILE* f, const char* format, va_list args) {
    Stream* s = streamOf(f);
    // Channel 0 is stdin or an opened file, and neither takes output.
    if (s->channel == 0) {
        errno = EBADF;
        return -1;
    }
    return metal_vformat(streamSink, s, format, args);
}

extern "C" int fprintf(FILE* f, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vfprintf(f, format, args);
    va_end(args);
    return n;
}

extern "C" int vprintf(const char* format, va_list args) {
    return vfprintf(stdout, format, args);
}

extern "C" int printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vfprintf(stdout, format, args);
    va_end(args);
    return n;
}

extern "C" int vsnprintf(char* to, size_t size, const char* format, va_list args) {
    Buffer b = {to, size};
    int n = metal_vformat(bufferSink, &b, format, args);
    // bufferSink never uses up the last byte, so the NUL fits. With size 0 nothing is written at
    // all.
    if (size)
        *b.at = 0;
    return n;
}

extern "C" int snprintf(char* to, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vsnprintf(to, size, format, args);
    va_end(args);
    return n;
}

extern "C" int vsprintf(char* to, const char* format, va_list args) {
    // Half the range of size_t stands for no limit, so the caller must provide enough room for the
    // whole text.
    return vsnprintf(to, (size_t)-1 / 2, format, args);
}

extern "C" int sprintf(char* to, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vsprintf(to, format, args);
    va_end(args);
    return n;
}

extern "C" size_t fwrite(const void* data, size_t size, size_t count, FILE* f) {
    Stream* s = streamOf(f);
    if (s->channel == 0) {
        s->error = true;
        return 0;
    }
    streamPut(s, (const char*)data, size * count);
    return count;
}

extern "C" int fputs(const char* text, FILE* f) {
    // With an item size of 1, fwrite returns 0 for a refused stream and for empty text alike; the
    // look at the first character makes empty text a success.
    return fwrite(text, 1, strlen(text), f) ? 0 : (*text ? EOF : 0);
}

extern "C" int puts(const char* text) {
    fputs(text, stdout);
    streamPut(streamOf(stdout), "\n", 1);
    return 0;
}

extern "C" int fputc(int c, FILE* f) {
    char ch = (char)c;
    // Returned as an unsigned byte, so writing 0xFF gives 255 and not EOF.
    return fwrite(&ch, 1, 1, f) ? (u8)c : EOF;
}

extern "C" int putc(int c, FILE* f) {
    return fputc(c, f);
}

extern "C" int putchar(int c) {
    return fputc(c, stdout);
}

extern "C" int fflush(FILE* f) {
    return 0; // lines go out whole, at their '\n'
}

extern "C" int setvbuf(FILE*, char*, int, size_t) {
    return 0;
}

extern "C" FILE* fopen(const char* path, const char* mode) {
    // Modes such as "r" and "rb" pass; writing, appending and "r+" are refused as on a read-only
    // disk.
    if (mode[0] != 'r' || strchr(mode, '+')) {
        errno = EROFS;
        return nullptr;
    }
    const MetalFile* file = metal_file_find(path);
    if (!file || !file->data) {
        errno = metal_folder_exists(path) ? EISDIR : ENOENT;
        return nullptr;
    }
    for (u32 i = 3; i < STREAMS; i++) {
        if (!streams[i].used) {
            // Clears the position, the flags and the channel that the slot's last user may have
            // left.
            streams[i] = {};
            streams[i].used = true;
            streams[i].file = file;
            return (FILE*)&streams[i];
        }
    }
    errno = EMFILE;
    return nullptr;
}

extern "C" int fclose(FILE* f) {
    Stream* s = streamOf(f);
    // Only the slot is given up: the data stays with the file table, and standard output and error
    // remain open.
    if (s->channel == 0)
        s->used = false;
    return 0;
}

extern "C" size_t fread(void* to, size_t size, size_t count, FILE* f) {
    Stream* s = streamOf(f);
    if (s->channel != 0 || !s->file || size == 0) {
        if (s->channel != 0)
            s->error = true;
        return 0;
    }
    u64 left = s->file->size - s->position;
    u64 want = (u64)size * count;
    // Only whole items are delivered. With 10 bytes left, asking for 3 items of 4 copies 8 bytes,
    // returns 2 and sets eof. A read that ends exactly at the end of the file does not set it yet.
    if (want > left) {
        want = left - left % size;
        s->eof = true;
    }
    memcpy(to, s->file->data + s->position, (size_t)want);
    s->position += want;
    return (size_t)(want / size);
}

extern "C" int fgetc(FILE* f) {
    u8 c;
    return fread(&c, 1, 1, f) == 1 ? c : EOF;
}

extern "C" int getc(FILE* f) {
    return fgetc(f);
}

extern "C" int ferror(FILE* f) {
    return streamOf(f)->error;
}

extern "C" int feof(FILE* f) {
    return streamOf(f)->eof;
}

extern "C" int fseek(FILE* f, long offset, int whence) {
    Stream* s = streamOf(f);
    if (s->channel != 0)
        return -1;
    s64 base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? (s64)s->position : (s64)s->file->size;
    s64 to = base + offset;
    // Signed arithmetic lets a target before the start show up: SEEK_CUR from 10 by -12 gives -2,
    // which fails and leaves the position as it was.
    if (to < 0) {
        errno = EINVAL;
        return -1;
    }
    s->position = (u64)to;
    s->eof = false;
    return 0;
}

extern "C" long ftell(FILE* f) {
    return (long)streamOf(f)->position;
}

extern "C" int open(const char* path, int flags, ...) {
    if ((flags & O_ACCMODE) != O_RDONLY) {
        errno = EROFS;
        return -1;
    }
    const MetalFile* file = metal_file_find(path);
    if (!file || !file->data) {
        errno = ENOENT;
        return -1;
    }
    for (int i = 3; i < DESCRIPTORS; i++) {
        if (!descriptors[i]) {
            descriptors[i] = file;
            return i;
        }
    }
    errno = EMFILE;
    return -1;
}
// The alias attribute names its target by symbol, so open must keep its extern "C" name and be
// defined in this same source.
extern "C" int open64(const char* path, int flags, ...) __attribute__((alias("open")));

extern "C" FILE* fopen64(const char* path, const char* mode) __attribute__((alias("fopen")));

extern "C" int close(int fd) {
    if (fd < 3 || fd >= DESCRIPTORS || !descriptors[fd]) {
        errno = EBADF;
        return -1;
    }
    descriptors[fd] = nullptr;
    return 0;
}

extern "C" ssize_t pread64(int fd, void* to, size_t n, off64_t offset) {
    if (fd < 3 || fd >= DESCRIPTORS || !descriptors[fd] || offset < 0) {
        errno = EBADF;
        return -1;
    }
    const MetalFile* f = descriptors[fd];
    // Also keeps the subtraction below from wrapping. Near the end the read is shortened: size
    // 100, offset 90 and n 20 give 10 bytes.
    if ((u64)offset >= f->size)
        return 0;
    u64 left = f->size - (u64)offset;
    if (n > left)
        n = (size_t)left;
    memcpy(to, f->data + offset, n);
    return (ssize_t)n;
}

extern "C" ssize_t pread(int fd, void* to, size_t n, off_t offset) {
    return pread64(fd, to, n, offset);
}

extern "C" int stat64(const char* path, struct stat64* st) {
    const MetalFile* f = metal_file_find(path);
    bool folder = !f && metal_folder_exists(path);
    if (!f && !folder) {
        errno = ENOENT;
        return -1;
    }
    fillStat(f, folder, st);
    return 0;
}

extern "C" int stat(const char* path, struct stat* st) {
    struct stat64 big;
    if (stat64(path, &big) != 0)
        return -1;
    memset(st, 0, sizeof *st);
    st->st_mode = big.st_mode;
    st->st_nlink = big.st_nlink;
    st->st_blksize = big.st_blksize;
    // The size must fit a signed 32-bit number. On this failure the mode, link count and block
    // size have already been filled in.
    if (big.st_size > 0x7FFFFFFF) {
        errno = EOVERFLOW;
        return -1;
    }
    st->st_size = (off_t)big.st_size;
    return 0;
}

// Main memory is the program's own: a fixed mapping simply is there, zeroed. The
// processor's exception vectors at its start stay the platform's.
extern "C" void* mmap(void* address, size_t length, int, int flags, int, off_t) {
    if (!(flags & MAP_FIXED))
        return MAP_FAILED;
    memset(address, 0, length);
    u32 start = (u32)(uintptr_t)address;
    // The memset has just wiped any vectors inside the mapping, and 0x80000100 is the first one
    // metal_install_vectors writes. A mapping of 0x1000 bytes at 0x80000000 covers it, so they are
    // written again before an exception can need them.
    if (start <= 0x80000100 && start + length > 0x80000100)
        metal_install_vectors();
    return address;
}
