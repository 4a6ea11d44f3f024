/*
 * Gives module tests two ways to judge a file. check_lines runs the inspection in this process and
 * gathers its reports through collect, while run starts a shell command and hands back its status
 * and captured output. build_module supplies fresh inputs by writing source to disk and driving
 * the cross tools over it. In-process checks share one static view, so calls to check_lines must
 * not overlap.
 */
#include "tests/tools/test_elf.h"

#include "tests/support/test_files.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

Bytes read_bytes(const std::string& path) {
    return read_whole_file(path);
}

void write_bytes(const std::string& path, const Bytes& bytes) {
    write_whole_file(path, bytes);
}

std::string module_path(const char* name) {
    return std::string(KRVN_MODULE_DIR) + "/" + name + ".mod";
}

// The context must be the vector that check_lines puts in its Reporter; each report becomes one
// entry, in the order reported.
static void collect(void* context, const char* rule, const char* detail) {
    ((std::vector<std::string>*)context)->push_back(std::string(rule) + ": " + detail);
}

static ModuleView view; // large; one at a time

std::vector<std::string> check_lines(const Bytes& b, bool complete) {
    std::vector<std::string> lines;
    Reporter r = {collect, &lines, 0};
    u32 n = module_inspect(&view, ElfBytes{b.data(), (u32)b.size()}, complete, &r);
    // A returned count that disagrees with the reports becomes an extra line, so a test expecting
    // no violations fails on it too.
    if (n != lines.size())
        lines.push_back("test: module_inspect counted " + std::to_string(n) + " violations");
    return lines;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines)
        s += "  " + l + "\n";
    return s;
}

std::string build_module(const std::string& dir, const std::string& name,
                         const std::string& source) {
    std::string src = dir + "/" + name + ".cpp";
    std::string obj = dir + "/" + name + ".o";
    std::string out = dir + "/" + name + ".mod";
    FILE* f = fopen(src.c_str(), "w");
    if (!f)
        return "";
    fputs(source.c_str(), f);
    // Closing flushes the source to disk before the compiler opens it.
    fclose(f);
    std::string root = KRVN_SOURCE_DIR;
    std::string cmd =
        "powerpc-linux-gnu-g++ -std=gnu++20 -c -O2 -mcpu=750 -mhard-float -fno-pic -msdata=none "
        "-G 0 -ffreestanding -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables "
        "-fno-unwind-tables -fno-threadsafe-statics -fno-stack-protector -fno-common -g0 "
        "-DKRVN_MODULE=1 -I" +
        root + " " + src + " -o " + obj +
        " && powerpc-linux-gnu-ld -r --force-group-allocation -T " + root + "/loader/module.ld " +
        obj + " -o " + out + " && sh " + root + "/loader/finish-module.sh " + out;
    // The steps are chained with &&, so a failed compile or link skips the rest and gives "".
    return system(cmd.c_str()) == 0 ? out : "";
}

static std::string slurp(const std::string& path) {
    Bytes b = read_bytes(path);
    return std::string(b.begin(), b.end());
}

RunResult run(const std::string& command) {
    std::string dir = makeScratchDir();
    std::string out = dir + "/out", err = dir + "/err";
    // Codes 86 and 87 keep a sanitizer stop distinct from modinfo's own 0 or 1.
    std::string cmd = "ASAN_OPTIONS=exitcode=86 UBSAN_OPTIONS=halt_on_error=1:exitcode=87 " +
                      command + " >" + out + " 2>" + err + " </dev/null";
    int raw = system(cmd.c_str());
    RunResult r;
    // The shell itself exits with 128 + signal when its command is killed, so both branches agree:
    // signal 11 gives 139.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    r.out = slurp(out);
    r.err = slurp(err);
    unlink(out.c_str());
    unlink(err.c_str());
    // rmdir removes only an empty folder, so both captures are read and unlinked first.
    rmdir(dir.c_str());
    return r;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        // Stepping past the newline keeps blank lines but adds none after a final newline:
        // "a\n\nb\n" gives "a", "", "b".
        start = end + 1;
    }
    return lines;
}
