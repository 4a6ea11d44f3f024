// The cordvol module file: descriptor and load table.
#include "loader/trelk.h"

#include "cordvol/file.h"
#include "cordvol/partition.h"

TRELK_META(license, "MIT");
TRELK_META(author, "The Korvane developers");
TRELK_META(version, "v1.0.12");
TRELK_META(trelk, "0.1");
TRELK_META(name, "cordvol");
TRELK_META(game, "????");

// Exports in load-table order. The directory-listing, path and write operations take
// their places among these as they are added: FAT_dirclose ... FAT_statvfs before
// FAT_stat, FAT_setAttr and FAT_getAttr before FAT_fstat, FAT_fsync and FAT_ftruncate
// before FAT_seek, FAT_write before FAT_close.
TRELK_EXPORT(FAT_stat);
TRELK_EXPORT(FAT_fstat);
TRELK_EXPORT(FAT_seek);
TRELK_EXPORT(FAT_read);
TRELK_EXPORT(FAT_close);
TRELK_EXPORT(FAT_open);
TRELK_EXPORT(FAT_partition_destructor);
TRELK_EXPORT(FAT_partition_constructor);
