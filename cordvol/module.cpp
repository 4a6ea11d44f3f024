// The cordvol module file: descriptor and load table.
#include "loader/trelk.h"

#include "cordvol/partition.h"

TRELK_META(license, "MIT");
TRELK_META(author, "The Korvane developers");
TRELK_META(version, "v1.0.12");
TRELK_META(trelk, "0.1");
TRELK_META(name, "cordvol");
TRELK_META(game, "????");

// Exports in load-table order: the directory, path, file and unmount operations come
// before the constructor as they are added.
TRELK_EXPORT(FAT_partition_constructor);
