// The oracle's view of a volume: mcopy and mdir run on the image.
#include "tests/cordvol/mtoolsview.h"

#include "tests/cordvol/fatimage.h"

#include <cstdio>
#include <sys/wait.h>
#include <sstream>

bool mtoolsRead(const std::string& image, const std::string& path, std::vector<u8>* bytes) {
    // mcopy to its standard output: the bytes come through a pipe, with no scratch file
    // to make and remove for each read.
    bytes->clear();
    const std::string command =
        MTOOLS_ENV "mcopy -n -i " + shQuote(image) + " " + shQuote("::" + path) + " - 2>/dev/null";
    FILE* f = popen(command.c_str(), "r");
    if (!f)
        return false;
    u8 buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        bytes->insert(bytes->end(), buf, buf + n);
    const int rc = pclose(f);
    const bool ok = rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
    if (!ok)
        bytes->clear();
    return ok;
}

std::vector<std::string> mtoolsList(const std::string& image, const std::string& dir, bool* ok) {
    std::vector<std::string> names;
    std::string prefix = "::" + dir;
    if (prefix.back() != '/')
        prefix += '/';
    const std::string command =
        MTOOLS_ENV "mdir -a -b -i " + shQuote(image) + " " + shQuote(prefix);
    const std::string out = shOutput(command, ok);
    if (!*ok)
        return names;
    std::istringstream in(out);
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

std::vector<MdirEntry> mdirEntries(const std::string& env, const std::string& image,
                                   const std::string& dir) {
    const std::string out =
        shOutput(env + "mdir -a -i " + shQuote(image) + " " + shQuote("::" + dir));
    std::vector<MdirEntry> list;
    for (const std::string& line : splitLines(out)) {
        // Entry lines: the alias in 12 columns, "<DIR>" or a size, a date, a time "H:MM"
        // and the long name. The alias may hold multi-byte characters.
        const size_t colon = line.find(':', 20);
        if (line.size() < 20 || colon == std::string::npos || line.rfind(" Volume", 0) == 0 ||
            line.rfind("Directory for", 0) == 0)
            continue;
        // The alias's base and extension: up to the first run of blanks, then the next
        // word when it is no size or "<DIR>".
        std::vector<std::string> words;
        size_t i = 0;
        while (i < line.size() && words.size() < 3) {
            while (i < line.size() && line[i] == ' ')
                i++;
            size_t j = line.find(' ', i);
            words.push_back(line.substr(i, j - i));
            i = j == std::string::npos ? line.size() : j;
        }
        MdirEntry e;
        const bool hasExt = words.size() > 1 && words[1] != "<DIR>" &&
                            words[1].find_first_not_of("0123456789") != std::string::npos;
        e.alias = hasExt ? words[0] + "." + words[1] : words[0];
        if (line.size() > colon + 5)
            e.longName = line.substr(colon + 5);
        if (e.alias != "." && e.alias != "..")
            list.push_back(e);
    }
    return list;
}
