// The tamberl module file: descriptor and load table.
#include "loader/trelk.h"
#include "tamberl/mount.h"

TRELK_META(license, "MIT");
TRELK_META(author, "The Korvane developers");
TRELK_META(version, "v1.0");
TRELK_META(trelk, "0.1");
TRELK_META(name, "tamberl");
TRELK_META(game, "????");

TRELK_EXPORT(SD_Mount);
TRELK_EXPORT(sd_partition);
