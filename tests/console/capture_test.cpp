// What the double records for tests: printf's log and echo, data-cache flushes, and
// vertical retrace waits.
#include "console/cache.h"
#include "console/printf.h"
#include "console/video.h"
#include "tests/support/scratch.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>

namespace {

// The log and the echo switch outlive a test, so the Printf tests clear the log when they start
// and when they finish. The return value must equal the length of the formatted text, as with the
// C library's printf.
TEST(Printf, CapturesFormattedText) {
    console_printf_set_echo(false);
    console_printf_clear();
    EXPECT_STREQ(console_printf_log(), "");
    // "%c%5x" pads beef, four digits, to five columns, which puts the single space after Q.
    int n = console_printf("[KRVN:MSG] %s %d %.2f %c%5x|\n", "speed", -42, 1.25, 'Q', 0xBEEF);
    EXPECT_STREQ(console_printf_log(), "[KRVN:MSG] speed -42 1.25 Q beef|\n");
    EXPECT_EQ(n, (int)strlen("[KRVN:MSG] speed -42 1.25 Q beef|\n"));
    // An empty text must add nothing: the next check finds the second line directly after the
    // first.
    console_printf("%s", "");
    console_printf("second %lld\n", (long long)-1234567890123LL);
    EXPECT_STREQ(console_printf_log(),
                 "[KRVN:MSG] speed -42 1.25 Q beef|\nsecond -1234567890123\n");
    console_printf_clear();
    EXPECT_STREQ(console_printf_log(), "");
    console_printf("after clear\n");
    EXPECT_STREQ(console_printf_log(), "after clear\n");
    console_printf_clear();
}

// Ties three numbers together: characters printed, kept and dropped. A single 5001-character line
// goes first, to show that a long text is not cut while the log still has room.
TEST(Printf, LongTextsAndAFullLog) {
    console_printf_set_echo(false);
    console_printf_clear();
    static char line[5001];
    memset(line, 'x', 5000);
    line[5000] = '\0';
    EXPECT_EQ(console_printf("%s\n", line), 5001);
    EXPECT_EQ(strlen(console_printf_log()), 5001u);
    // Fill past the log's size: the log keeps what fits, counts the rest.
    u32 printed = 5001;
    // Running 10000 characters past the log's size makes sure that text is dropped, whatever the
    // size is.
    while (printed < CONSOLE_PRINTF_LOG_SIZE + 10000) {
        printed += (u32)console_printf("%s\n", line);
    }
    u32 kept = (u32)strlen(console_printf_log());
    // One byte of the log is left for the terminating zero. The line that crosses the end is cut,
    // not refused whole.
    EXPECT_EQ(kept, (u32)CONSOLE_PRINTF_LOG_SIZE - 1);
    EXPECT_EQ(kept + console_printf_log_dropped(), printed);
    // Clearing must reset the dropped count too and make the full log accept text again.
    console_printf_clear();
    EXPECT_EQ(console_printf_log_dropped(), 0u);
    console_printf("room again\n");
    EXPECT_STREQ(console_printf_log(), "room again\n");
    console_printf_clear();
}

// The echo goes to standard output; the test points that at a file of its own.
TEST(Printf, EchoesToStandardOutputWhenOn) {
    ScratchDir folder;
    ASSERT_FALSE(folder.path.empty());
    std::string path = folder.file("stdout");
    // Text still buffered from before would otherwise reach the file after the switch and spoil
    // the comparison.
    fflush(stdout);
    // Keeps the real standard output under a second descriptor, so that it can be put back.
    int saved = dup(1);
    int file = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    ASSERT_GE(file, 0);
    dup2(file, 1);
    console_printf_clear();
    console_printf_set_echo(true);
    console_printf("echoed %d\n", 1);
    console_printf_set_echo(false);
    console_printf("quiet %d\n", 2);
    console_printf_set_echo(true);
    // Must come before descriptor 1 is restored, or the echoed text would still sit in the buffer
    // and miss the file.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(file);

    // The zero fill and the read of one byte less than the size keep the text terminated.
    char seen[64] = {};
    int in = open(path.c_str(), O_RDONLY);
    ASSERT_GE(in, 0);
    ssize_t got = read(in, seen, sizeof seen - 1);
    close(in);
    EXPECT_EQ(got, (ssize_t)strlen("echoed 1\n"));
    EXPECT_STREQ(seen, "echoed 1\n");
    EXPECT_STREQ(console_printf_log(), "echoed 1\nquiet 2\n"); // both are logged
    console_printf_clear();
}

// Ranges are kept exactly as passed: start offset 100 and length 17 are not rounded to cache
// lines. An index equal to the count gives false.
TEST(CacheFlush, RecordsRangesInOrder) {
    console_cache_flush_clear();
    static u8 buffer[4096];
    DCFlushRange(buffer, 4096);
    DCFlushRange(buffer + 100, 17);
    ASSERT_EQ(console_cache_flush_count(), 2u);
    CacheFlush f;
    ASSERT_TRUE(console_cache_flush_get(0, &f));
    EXPECT_EQ(f.start, (uintptr_t)buffer);
    EXPECT_EQ(f.length, 4096u);
    ASSERT_TRUE(console_cache_flush_get(1, &f));
    EXPECT_EQ(f.start, (uintptr_t)(buffer + 100));
    EXPECT_EQ(f.length, 17u);
    EXPECT_FALSE(console_cache_flush_get(2, &f));
    console_cache_flush_clear();
    EXPECT_EQ(console_cache_flush_count(), 0u);
    EXPECT_FALSE(console_cache_flush_get(0, &f));
}

// Flush i has length i, so a record's length tells which call it came from. The first calls are
// the ones kept; later ones raise only the count, which can therefore exceed the number of
// readable records.
TEST(CacheFlush, CountsBeyondTheRecords) {
    console_cache_flush_clear();
    static u8 buffer[CONSOLE_CACHE_FLUSH_RECORDS + 10];
    for (u32 i = 0; i < CONSOLE_CACHE_FLUSH_RECORDS + 10; i++) {
        DCFlushRange(buffer + i, i);
    }
    EXPECT_EQ(console_cache_flush_count(), (u32)CONSOLE_CACHE_FLUSH_RECORDS + 10);
    CacheFlush f;
    ASSERT_TRUE(console_cache_flush_get(CONSOLE_CACHE_FLUSH_RECORDS - 1, &f));
    EXPECT_EQ(f.length, (u32)CONSOLE_CACHE_FLUSH_RECORDS - 1);
    EXPECT_FALSE(console_cache_flush_get(CONSOLE_CACHE_FLUSH_RECORDS, &f));
    console_cache_flush_clear();
}

// The context must point to a u32 that lives as long as the hook is set.
void countHook(void* context) {
    (*(u32*)context)++;
}

TEST(Retrace, CountsWaitsAndRunsTheHook) {
    console_video_retrace_reset();
    VIWaitForRetrace();
    VIWaitForRetrace();
    EXPECT_EQ(console_video_retrace_count(), 2u);
    u32 hooked = 0;
    console_video_set_retrace_hook(countHook, &hooked);
    VIWaitForRetrace();
    // Removed before the last wait, so the hook sees one wait of the four; this also drops the
    // pointer to the local counter.
    console_video_set_retrace_hook(nullptr, nullptr);
    VIWaitForRetrace();
    EXPECT_EQ(hooked, 1u);
    EXPECT_EQ(console_video_retrace_count(), 4u);
    console_video_retrace_reset();
    EXPECT_EQ(console_video_retrace_count(), 0u);
}

} // namespace
