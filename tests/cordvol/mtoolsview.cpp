// The oracle's view of a volume: mcopy and mdir -b run on the image.
#include "tests/cordvol/mtoolsview.h"

#include "tests/cordvol/fatimage.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

bool mtoolsRead(const std::string& image, const std::string& path, std::vector<u8>* bytes) {
    const std::string scratch = makeScratchDir();
    if (scratch.empty())
        return false;
    const std::string out = scratch + "/out.bin";
    const bool ok = sh(MTOOLS_ENV "mcopy -n -i " + shQuote(image) + " " + shQuote("::" + path) +
                       " " + shQuote(out));
    bytes->clear();
    if (ok) {
        std::ifstream in(out, std::ios::binary);
        bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    removeTree(scratch);
    return ok;
}

std::vector<std::string> mtoolsList(const std::string& image, const std::string& dir, bool* ok) {
    std::vector<std::string> names;
    std::string prefix = "::" + dir;
    if (prefix.back() != '/')
        prefix += '/';
    const std::string command =
        MTOOLS_ENV "mdir -a -b -i " + shQuote(image) + " " + shQuote(prefix);
    *ok = sh(command);
    if (!*ok)
        return names;
    std::istringstream in(shOutput(command));
    std::string line;
    while (std::getline(in, line)) {
        // mdir -b prints "::/dir/name", and "::/dir/sub/" for a subdirectory; an empty
        // directory prints the directory itself.
        if (line.size() <= prefix.size() || line.compare(0, prefix.size(), prefix) != 0)
            continue;
        names.push_back(line.substr(prefix.size()));
    }
    return names;
}
