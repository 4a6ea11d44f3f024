#include "tests/tools/test_elf.h"

#include "tests/harness/test_files.h"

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

std::string temp_dir() {
    char templ[] = "/tmp/modinfo_test.XXXXXX";
    const char* d = mkdtemp(templ);
    return d ? d : "";
}

uint32_t get32(const Bytes& b, size_t at) {
    if (at + 4 > b.size())
        return 0;
    return (uint32_t)b[at] << 24 | (uint32_t)b[at + 1] << 16 | (uint32_t)b[at + 2] << 8 | b[at + 3];
}

uint16_t get16(const Bytes& b, size_t at) {
    if (at + 2 > b.size())
        return 0;
    return (uint16_t)(b[at] << 8 | b[at + 1]);
}

void put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++)
        b.at(at + i) = (uint8_t)(v >> (24 - 8 * i));
}

void put16(Bytes& b, size_t at, uint16_t v) {
    b.at(at) = (uint8_t)(v >> 8);
    b.at(at + 1) = (uint8_t)v;
}

size_t section_header(const Bytes& b, uint32_t index) {
    return get32(b, 32) + index * 40;
}
uint32_t section_count(const Bytes& b) {
    return get16(b, 48);
}

static std::string section_name(const Bytes& b, uint32_t index) {
    size_t names = section_header(b, get16(b, 50));
    size_t at = get32(b, names + 16) + get32(b, section_header(b, index));
    std::string s;
    while (at < b.size() && b[at])
        s += (char)b[at++];
    return s;
}

int section_index(const Bytes& b, const char* name) {
    for (uint32_t i = 1; i < section_count(b); i++)
        if (section_name(b, i) == name)
            return (int)i;
    return -1;
}

size_t section_header_named(const Bytes& b, const char* name) {
    int i = section_index(b, name);
    return i < 0 ? b.size() : section_header(b, (uint32_t)i);
}

uint32_t section_offset(const Bytes& b, const char* name) {
    return get32(b, section_header_named(b, name) + 16);
}

uint32_t section_size(const Bytes& b, const char* name) {
    return get32(b, section_header_named(b, name) + 20);
}

int symbol_index(const Bytes& b, const char* name) {
    uint32_t symtab = section_offset(b, ".symtab");
    uint32_t count = section_size(b, ".symtab") / 16;
    uint32_t strtab = section_offset(b, ".strtab");
    for (uint32_t i = 1; i < count; i++) {
        size_t at = strtab + get32(b, symtab + i * 16);
        if (at < b.size() && strcmp((const char*)&b[at], name) == 0)
            return (int)i;
    }
    return -1;
}

size_t symbol_entry(const Bytes& b, const char* name) {
    int i = symbol_index(b, name);
    return i < 0 ? b.size() : section_offset(b, ".symtab") + (size_t)i * 16;
}

static void collect(void* context, const char* rule, const char* detail) {
    ((std::vector<std::string>*)context)->push_back(std::string(rule) + ": " + detail);
}

static ModuleView view; // large; one at a time

std::vector<std::string> check_lines(const Bytes& b, bool complete) {
    std::vector<std::string> lines;
    Reporter r = {collect, &lines, 0};
    u32 n = module_inspect(&view, ElfBytes{b.data(), (u32)b.size()}, complete, &r);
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
    return system(cmd.c_str()) == 0 ? out : "";
}

static std::string slurp(const std::string& path) {
    Bytes b = read_bytes(path);
    return std::string(b.begin(), b.end());
}

RunResult run(const std::string& command) {
    std::string dir = temp_dir();
    std::string out = dir + "/out", err = dir + "/err";
    std::string cmd = "ASAN_OPTIONS=exitcode=86 UBSAN_OPTIONS=halt_on_error=1:exitcode=87 " +
                      command + " >" + out + " 2>" + err + " </dev/null";
    int raw = system(cmd.c_str());
    RunResult r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    r.out = slurp(out);
    r.err = slurp(err);
    unlink(out.c_str());
    unlink(err.c_str());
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
        start = end + 1;
    }
    return lines;
}
