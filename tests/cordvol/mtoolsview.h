// The oracle's view of a volume: a file's bytes and a directory's names and aliases as
// mtools reads them, not through cordvol.
#pragma once
#include "loader/platform.h"

#include <string>
#include <vector>

// The bytes of `path` on the volume in `image`; false when mcopy fails.
bool mtoolsRead(const std::string& image, const std::string& path, std::vector<u8>* bytes);
// The names of a directory's entries in mdir's order, "." and ".." left out, each
// directory's name followed by '/'. `ok` false when mdir fails.
std::vector<std::string> mtoolsList(const std::string& image, const std::string& dir, bool* ok);

// An entry of mdir's listing: alias as "BASE.EXT" and long name ("" when it has none).
struct MdirEntry {
    std::string alias, longName;
};
// The entries of `mdir -a` for a directory, "." and ".." left out, run with `env` in
// front (MTOOLS_ENV, or that with a configuration of its own).
std::vector<MdirEntry> mdirEntries(const std::string& env, const std::string& image,
                                   const std::string& dir);
