/* The string and memory functions of the C library, for bare-metal programs. Plain
 * loops: the compiler is told not to turn them back into calls of themselves. */
#define _GNU_SOURCE
#include <stddef.h>
#include <stdint.h>
#include <string.h>

/* Plain loops that copy, fill, compare and search, with the larger string functions built on the
   smaller ones. memcpy and memset work in 32-bit words when addresses and length are all multiples
   of 4, so 12 aligned bytes take three steps; otherwise the whole call goes byte by byte. memcpy
   runs upwards from the lowest address, and memmove depends on that direction. The destination's
   size is never checked: providing room is up to the caller. */
void* memcpy(void* restrict to, const void* restrict from, size_t n) {
    unsigned char* d = to;
    const unsigned char* s = from;
    if ((((uintptr_t)d | (uintptr_t)s | n) & 3) == 0) {
        for (; n; n -= 4, d += 4, s += 4)
            *(uint32_t*)d = *(const uint32_t*)s;
        return to;
    }
    while (n--)
        *d++ = *s++;
    return to;
}

void* memmove(void* to, const void* from, size_t n) {
    unsigned char* d = to;
    const unsigned char* s = from;
    if (d == s || n == 0)
        return to;
    /* With the target below the source, an upward copy reads each source byte before overwriting
       it, so memcpy serves even when the ranges overlap. */
    if (d < s || d >= s + n)
        return memcpy(to, from, n);
    /* The target overlaps the source from above, so the last byte must move first. */
    while (n--)
        d[n] = s[n];
    return to;
}

void* memset(void* to, int c, size_t n) {
    unsigned char* d = to;
    if ((((uintptr_t)d | n) & 3) == 0) {
        /* Repeats the byte four times: 0xAB becomes 0xABABABAB. */
        uint32_t w = (unsigned char)c * 0x01010101u;
        for (; n; n -= 4, d += 4)
            *(uint32_t*)d = w;
        return to;
    }
    while (n--)
        *d++ = (unsigned char)c;
    return to;
}

int memcmp(const void* a, const void* b, size_t n) {
    const unsigned char *x = a, *y = b;
    for (; n; n--, x++, y++)
        if (*x != *y)
            return *x - *y;
    return 0;
}

void* memchr(const void* p, int c, size_t n) {
    const unsigned char* s = p;
    for (; n; n--, s++)
        if (*s == (unsigned char)c)
            return (void*)s;
    return NULL;
}

void* memrchr(const void* p, int c, size_t n) {
    const unsigned char* s = p;
    while (n--)
        if (s[n] == (unsigned char)c)
            return (void*)(s + n);
    return NULL;
}

size_t strlen(const char* s) {
    const char* p = s;
    while (*p)
        p++;
    return (size_t)(p - s);
}

size_t strnlen(const char* s, size_t n) {
    size_t i = 0;
    /* The bound is tested first, so s[n] is never read and the text needs no NUL within n bytes. */
    while (i < n && s[i])
        i++;
    return i;
}

int strcmp(const char* a, const char* b) {
    /* Testing a alone is enough: if b ends first, the characters differ and the loop stops. */
    while (*a && *a == *b)
        a++, b++;
    return (unsigned char)*a - (unsigned char)*b;
}

int strncmp(const char* a, const char* b, size_t n) {
    for (; n; n--, a++, b++) {
        if (*a != *b)
            return (unsigned char)*a - (unsigned char)*b;
        if (!*a)
            return 0;
    }
    return 0;
}

char* strcpy(char* restrict to, const char* restrict from) {
    char* d = to;
    while ((*d++ = *from++))
        ;
    return to;
}

char* strncpy(char* restrict to, const char* restrict from, size_t n) {
    size_t i = 0;
    for (; i < n && from[i]; i++)
        to[i] = from[i];
    /* Fills the rest with zeros. When from has n or more characters, no NUL is written. */
    for (; i < n; i++)
        to[i] = 0;
    return to;
}

char* strcat(char* restrict to, const char* restrict from) {
    strcpy(to + strlen(to), from);
    return to;
}

char* strncat(char* restrict to, const char* restrict from, size_t n) {
    char* d = to + strlen(to);
    /* Takes at most n characters and then adds a NUL, so the target needs strlen(to) + n + 1
       bytes. */
    while (n-- && *from)
        *d++ = *from++;
    *d = 0;
    return to;
}

char* strchr(const char* s, int c) {
    for (;; s++) {
        /* Tested before the end check, so searching for 0 finds the terminator. */
        if (*s == (char)c)
            return (char*)s;
        if (!*s)
            return NULL;
    }
}

char* strrchr(const char* s, int c) {
    const char* found = NULL;
    for (;; s++) {
        if (*s == (char)c)
            found = s;
        if (!*s)
            return (char*)found;
    }
}

char* strstr(const char* hay, const char* needle) {
    size_t n = strlen(needle);
    for (; *hay; hay++)
        if (strncmp(hay, needle, n) == 0)
            return (char*)hay;
    /* An empty needle matches even in an empty hay, where the loop never runs. */
    return n == 0 ? (char*)hay : NULL;
}

size_t strspn(const char* s, const char* accept) {
    size_t i = 0;
    /* s[i] must be tested first: strchr would find the NUL in accept too, and the loop would run
       past the end. */
    while (s[i] && strchr(accept, s[i]))
        i++;
    return i;
}

size_t strcspn(const char* s, const char* reject) {
    size_t i = 0;
    while (s[i] && !strchr(reject, s[i]))
        i++;
    return i;
}

#include <errno.h>

/* The texts of the error numbers this platform sets, as the GNU C library words them. */
char* strerror(int number) {
    /* The texts are string literals, so callers must not write to them. */
    switch (number) {
    case 0:
        return "Success";
    case ENOENT:
        return "No such file or directory";
    case EBADF:
        return "Bad file descriptor";
    case EINVAL:
        return "Invalid argument";
    case EMFILE:
        return "Too many open files";
    case EISDIR:
        return "Is a directory";
    case EROFS:
        return "Read-only file system";
    case ERANGE:
        return "Numerical result out of range";
    case EOVERFLOW:
        return "Value too large for defined data type";
    default:
        return "Unknown error";
    }
}

char* strpbrk(const char* s, const char* accept) {
    s += strcspn(s, accept);
    /* strcspn stops at a match or at the NUL, and this tells the two apart. */
    return *s ? (char*)s : NULL;
}
