// Random damage to real module files: truncations, byte flips and random words at
// random places, seeded so that a failure can be replayed. modinfo must never crash or
// read outside the file (the sanitizers watch), and must end with 0 or 1.
#include <gtest/gtest.h>

#include "tests/tools/module_fixture.h"
#include "tests/tools/test_elf.h"
#include "tools/modinfo/module_list.h"

#include <atomic>
#include <thread>

namespace {

struct Rng {
    uint64_t state;
    uint32_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return (uint32_t)(state >> 11);
    }
    uint32_t below(uint32_t n) { return n ? next() % n : 0; }
};

// Damages a copy: a cut, flipped bytes, or big-endian words that look like counts and
// offsets written over header, section table or symbols.
Bytes damage(const Bytes& original, Rng& rng) {
    Bytes b = original;
    static const uint32_t words[] = {0,          1,          0xffffffff, 0x7fffffff,
                                     0x80000000, 0xfffffff0, 0x10000,    12,
                                     8,          4,          2,          (uint32_t)b.size()};
    auto word = [&] { return rng.below(2) ? words[rng.below(12)] : rng.next(); };
    switch (rng.below(5)) {
    case 0:
        b.resize(rng.below((uint32_t)b.size()));
        break;
    case 1:
        for (uint32_t n = 1 + rng.below(8); n > 0; n--)
            b[rng.below((uint32_t)b.size())] ^= (uint8_t)(1 + rng.below(255));
        break;
    case 2:
        for (uint32_t n = 1 + rng.below(4); n > 0; n--) {
            uint32_t at = rng.below((uint32_t)b.size() - 3) & ~3u;
            put32(b, at, word());
        }
        break;
    case 3: {
        // fields of one section header: type, flags, offset, size, link, info, ...
        size_t header = section_header(b, rng.below(section_count(b)));
        for (uint32_t n = 1 + rng.below(3); n > 0; n--) {
            size_t at = header + 4 * rng.below(10);
            if (at + 4 <= b.size())
                put32(b, at, word());
        }
        break;
    }
    case 4: {
        // a field of a symbol or of a relocation
        const char* tables[] = {".symtab", ".rela.trelk.load", ".rela.text", ".rela.rodata"};
        const char* table = tables[rng.below(4)];
        uint32_t size = section_size(b, table);
        size_t at = section_offset(b, table) + (rng.below(size + 1) & ~3u);
        if (size && at + 4 <= b.size())
            put32(b, at, word());
        break;
    }
    }
    return b;
}

// MODINFO_FUZZ_SEED and MODINFO_FUZZ_ROUNDS replay or lengthen a run.
uint64_t seed(uint64_t fallback) {
    const char* s = getenv("MODINFO_FUZZ_SEED");
    return s ? strtoull(s, nullptr, 0) : fallback;
}

int rounds(int fallback) {
    const char* s = getenv("MODINFO_FUZZ_ROUNDS");
    return s ? atoi(s) : fallback;
}

static void ignoreLine(void* context, const char* line) {
    (*(u32*)context)++;
    ASSERT_NE(line, nullptr);
}

std::vector<Bytes> bases() {
    std::vector<Bytes> out;
    for (const char* name : {"Korvane", "cordvol", "mirrok", "tamberl"}) {
        Bytes b = read_bytes(module_path(name));
        if (!b.empty())
            out.push_back(b);
    }
    const Bytes& rich = rich_module();
    if (!rich.empty())
        out.push_back(rich);
    return out;
}

TEST(ModinfoFuzz, InProcessNeverCrashes) {
    std::vector<Bytes> originals = bases();
    ASSERT_GE(originals.size(), 5u);
    static ModuleView view;
    Rng rng{seed(0x6d6f64696e666fULL)};
    u32 failed = 0;
    const int n = rounds(4000);
    for (int i = 0; i < n; i++) {
        const Bytes& original = originals[rng.below((uint32_t)originals.size())];
        Bytes b = damage(original, rng);
        Reporter r = {nullptr, nullptr, 0};
        u32 found = module_inspect(&view, ElfBytes{b.data(), (u32)b.size()}, (i & 1) != 0, &r);
        EXPECT_EQ(found, r.count);
        if (b.size() < original.size()) {
            EXPECT_GT(found, 0u) << "a cut at " << b.size() << " passed (iteration " << i << ")";
        }
        failed += found > 0;
        if (view.sectionsUsable) {
            u32 lines = 0;
            module_list(&view, ignoreLine, &lines);
            EXPECT_GT(lines, 0u);
        }
    }
    // The damage is real: most copies fail.
    EXPECT_GT(failed, (u32)n / 2);
}

// Each run of the sanitizer build's modinfo spends most of its 40 ms in the leak check at
// exit, so the 360 runs go eight at a time; the damaged copies are made in order first,
// so the seed still names the same files.
TEST(ModinfoFuzz, ToolExitsWithZeroOrOne) {
    std::vector<Bytes> originals = bases();
    ASSERT_GE(originals.size(), 5u);
    std::string dir = makeScratchDir();
    ASSERT_FALSE(dir.empty());
    Rng rng{seed(0x4b6f7276616e65ULL)};
    enum { COPIES = 120, WORKERS = 8 };
    const char* const modes[] = {"--check ", "--complete ", ""};
    std::vector<std::string> paths;
    for (int i = 0; i < COPIES; i++) {
        paths.push_back(dir + "/damaged" + std::to_string(i) + ".mod");
        write_bytes(paths.back(), damage(originals[rng.below((uint32_t)originals.size())], rng));
    }
    std::vector<RunResult> results(COPIES * 3);
    std::atomic<int> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < WORKERS; w++)
        workers.emplace_back([&] {
            for (int k; (k = next++) < (int)results.size();)
                results[k] = run(std::string(MODINFO_BIN) + " " + modes[k % 3] + paths[k / 3]);
        });
    for (std::thread& t : workers)
        t.join();
    for (int k = 0; k < (int)results.size(); k++) {
        const RunResult& r = results[k];
        const char* mode = modes[k % 3];
        const int i = k / 3;
        EXPECT_TRUE(r.status == 0 || r.status == 1)
            << "iteration " << i << " " << mode << ": status " << r.status << "\n"
            << r.err;
        if (*mode) {
            EXPECT_FALSE(r.out.empty()) << "iteration " << i;
        }
        if (*mode && r.status == 0) {
            EXPECT_EQ(r.out, paths[i] + ": ok\n");
        }
    }
    std::string cmd = "rm -rf " + dir;
    (void)!system(cmd.c_str());
}

} // namespace
