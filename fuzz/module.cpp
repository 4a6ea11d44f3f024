// modinfo's checks and listing over arbitrary bytes.
#include "fuzz/module.h"

#include "tools/modinfo/module_list.h"

// Inspects the same bytes twice, first with the complete load table and then without it, and lists
// the sections if they are usable. Both inspections fill this one view, so the plain check has to
// come last: the usability test and the listing read what it left.
static ModuleView view;

// Keeps no count, as the totals come from module_inspect; it only notes a report that lacks its
// texts.
static void countViolation(void* context, const char* rule, const char* detail) {
    const char** broken = (const char**)context;
    if (!rule || !detail || !*rule)
        *broken = "a violation without a rule or detail";
}

struct Listing {
    u32 lines;
    const char* broken;
};

// Tabs and newlines fail too, since only 0x20 to 0x7E pass.
static void checkLine(void* context, const char* line) {
    Listing* l = (Listing*)context;
    l->lines++;
    for (const char* c = line; *c; c++)
        if ((u8)*c < 0x20 || (u8)*c > 0x7E)
            l->broken = "a listed line holds a byte that is no printable text";
}

ModuleReport module_run(const u8* data, size_t size) {
    ModuleReport out = {};
    const ElfBytes file = {data, (u32)(size > 0xFFFFFFFFu ? 0xFFFFFFFFu : size)};
    const char* broken = nullptr;
    Reporter complete = {countViolation, &broken, 0};
    out.completeViolations = module_inspect(&view, file, true, &complete);
    Reporter plain = {countViolation, &broken, 0};
    out.violations = module_inspect(&view, file, false, &plain);
    if (out.violations > out.completeViolations)
        broken = "the complete check found less than the plain one";
    // When several rules are broken, the later one replaces the earlier, so the report names the
    // last.
    if (out.violations == 0 && !view.sectionsUsable)
        broken = "a file that passes has no usable section table";
    if (view.sectionsUsable) {
        Listing l = {0, nullptr};
        module_list(&view, checkLine, &l);
        out.listed = true;
        out.lines = l.lines;
        if (l.broken)
            broken = l.broken;
    }
    out.broken = broken;
    return out;
}
