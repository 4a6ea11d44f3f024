// console-sim --check-card (see sim_check.h). Every verdict comes from the loaded modules:
// the card is mounted by tamberl and cordvol, the configuration text is parsed by
// Korvane's own parser and applied key by key by its own handler, and each raw file's
// game path is confirmed by Korvane's own lookup. Only the wording of why something
// fails (which prefix, which limit) is told here. The parts: check_card.cpp,
// check_config.cpp, check_files.cpp, check_report.cpp.
#include "harness/sim_check.h"

#include <stdio.h>

#include "harness/check_common.h"
#include "harness/loader.h"
#include "korvane/rawfiles/rawfiles.h"

namespace check {

// Game-side addresses of the module functions and variables the check uses, all zero until
// resolve() fills them. Helpers that go through boot_call, such as cardFileExists, need that to
// have happened first.
Calls calls;

void warn(Report* r, const char* area, const char* kind, const std::string& where, u32 line,
          const std::string& text) {
    r->warnings.push_back({area, kind, where, line, text});
}

// Formats printf-style into a fixed buffer, so a result longer than 1023 characters is cut off
// there.
std::string format(const char* fmt, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buffer, sizeof buffer, fmt, args);
    va_end(args);
    return buffer;
}

// Folds only ASCII A to Z, whatever the locale; other bytes, including those of UTF-8 sequences,
// pass through unchanged.
std::string lower(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
    return out;
}

std::string mib(u64 bytes) {
    return format("%.1f MiB", (double)bytes / (double)MIB);
}

// Levenshtein distance (insert, delete or replace, each costing 1), keeping a single row of the
// table. For "ab" against "b" the row goes 0 1, then 1 1, then 2 1, giving 1.
u32 editDistance(const std::string& a, const std::string& b) {
    std::vector<u32> row(b.size() + 1);
    for (u32 j = 0; j <= b.size(); j++)
        row[j] = j;
    for (u32 i = 1; i <= a.size(); i++) {
        // Holds the previous row's value at j - 1, which the loop overwrites before it is needed;
        // `up` saves the next one for the same reason.
        u32 diagonal = row[0];
        row[0] = i;
        for (u32 j = 1; j <= b.size(); j++) {
            u32 up = row[j];
            u32 cost = a[i - 1] == b[j - 1] ? 0 : 1;
            row[j] = std::min(std::min(row[j] + 1, row[j - 1] + 1), diagonal + cost);
            diagonal = up;
        }
    }
    return row[b.size()];
}

// A text shorter than the prefix compares unequal, so no length check is needed.
bool startsWith(const std::string& text, const char* prefix) {
    return text.compare(0, strlen(prefix), prefix) == 0;
}

// "sd:/a/b.txt" gives "b.txt"; a path without a slash comes back whole, and one ending in a slash
// gives an empty string.
std::string baseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool isRegular(const MslStat& st) {
    return (st.st_mode & RAW_MODE_TYPE) == RAW_MODE_REGULAR;
}

// True only for a regular file: a directory of that name, or a stat that returns nonzero, counts
// as absent.
bool cardFileExists(const std::string& sdPath) {
    MslStat st;
    return (s32)boot_call(calls.stat, calls.partition, addr(sdPath.c_str()), addr(&st)) == 0 &&
           isRegular(st);
}

} // namespace check

namespace {

using namespace check;

// Looks up each name among a module's own symbols or, with a null module, among the published
// exports. Address 0 means missing: the first such name is reported and ends the search, leaving
// later slots unfilled.
bool resolve(void) {
    struct Need {
        u32* slot;
        const char* module; // null: a published export
        const char* name;
    };
    const Need needs[] = {
        {&calls.mounted, "Korvane", "KRVN_Mounted"},
        {&calls.config, "Korvane", "config"},
        {&calls.lookup, "Korvane", "KRVN_GetRawfilePathInto"},
        {&calls.handler, "Korvane", "_Z13ConfigHandlerPvPKcS1_S1_"},
        {&calls.parse, "Korvane", "_Z16ini_parse_stringPKcPFiPvS0_S0_S0_ES1_"},
        {&calls.findPartition, "cordvol", "FindFirstValidPartition_buf"},
        {&calls.partitionWalk, "cordvol", "_FAT_partition_walk"},
        {&calls.nextCluster, "cordvol", "_FAT_fat_nextCluster"},
        {&calls.stat, nullptr, "FAT_stat"},
        {&calls.diropen, nullptr, "FAT_diropen"},
        {&calls.dirnext, nullptr, "FAT_dirnext"},
        {&calls.dirclose, nullptr, "FAT_dirclose"},
        {&calls.statvfs, nullptr, "FAT_statvfs"},
        {&calls.open, nullptr, "FAT_open"},
        {&calls.read, nullptr, "FAT_read"},
        {&calls.close, nullptr, "FAT_close"},
        {&calls.construct, nullptr, "FAT_partition_constructor"},
        {&calls.partition, nullptr, "sd_partition"},
        {&calls.device, nullptr, "__io_wiisd"},
    };
    for (const Need& n : needs) {
        *n.slot = n.module ? loader_symbol(n.module, n.name) : loader_export(n.name);
        if (!*n.slot) {
            fprintf(stderr, "console-sim: --check-card: the loaded modules lack %s%s%s\n",
                    n.module ? n.module : "", n.module ? " " : "", n.name);
            return false;
        }
    }
    return true;
}

} // namespace

int sim_check_card(const SimCheckInput* input) {
    if (!resolve())
        return CHECK_FAILED;
    Report r;
    // The slot holds the address of Korvane's flag, not its value, hence the extra dereference;
    // volatile forces a real read of memory that module code writes.
    const bool korvaneMounted = *(volatile s32*)(uintptr_t)calls.mounted != 0;
    checkCard(input, korvaneMounted, &r);
    if (r.mounted)
        walk(calls.partition, "sd:", &r.entries, &r);
    checkModules(&r);
    checkConfig(input, &r);
    checkRawfiles(input, korvaneMounted, &r);
    checkCardFiles(&r);
    // Judged last, once the configuration and raw file checks have run, and before printing so
    // that the warning reaches both the report and the exit status.
    if (r.mounted && r.configSource.empty() && r.servedPaths == 0)
        warn(&r, "card", "changes-nothing", "", 0,
             "this card changes nothing in the game: Korvane finds no rb3.ini and no raw file "
             "it serves");
    if (input->json)
        printJson(input, r);
    else
        printText(input, r);
    return statusOf(r);
}
