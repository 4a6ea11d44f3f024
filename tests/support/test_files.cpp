// Whole-file helpers for the tests.
#include "tests/support/test_files.h"

#include <stdlib.h>

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<u8> read_whole_file(const std::string& path) {
    std::vector<u8> bytes;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return bytes;
    u8 buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + n);
    fclose(f);
    return bytes;
}

bool write_whole_file(const std::string& path, const std::vector<u8>& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first so the file is closed even after a short write; it also flushes, so a
    // late write error gives false.
    return fclose(f) == 0 && ok;
}

bool copy_file(const std::string& from, const std::string& to) {
    std::vector<u8> bytes = read_whole_file(from);
    // An empty or unreadable source returns false before `to` is opened, leaving it untouched.
    return !bytes.empty() && write_whole_file(to, bytes);
}
