// The cordvol module file: descriptor and load table.
#include "loader/trelk.h"

#include "cordvol/dirlist.h"
#include "cordvol/file.h"
#include "cordvol/paths.h"
#include "cordvol/write.h"
#include "cordvol/partition.h"

// Gives the module its descriptive strings, then names the FAT_ functions it exports, with no
// logic of its own.
TRELK_META(license, "MIT");
TRELK_META(author, "The Korvane developers");
TRELK_META(version, "v1.0.12");
TRELK_META(trelk, "0.1");
TRELK_META(name, "cordvol");
TRELK_META(game, "????");

// Exports in load-table order.
TRELK_EXPORT(FAT_dirclose);
TRELK_EXPORT(FAT_dirnext);
TRELK_EXPORT(FAT_dirreset);
TRELK_EXPORT(FAT_diropen);
TRELK_EXPORT(FAT_mkdir);
TRELK_EXPORT(FAT_chdir);
TRELK_EXPORT(FAT_rename);
TRELK_EXPORT(FAT_unlink);
TRELK_EXPORT(FAT_statvfs);
TRELK_EXPORT(FAT_stat);
TRELK_EXPORT(FAT_setAttr);
TRELK_EXPORT(FAT_getAttr);
TRELK_EXPORT(FAT_fstat);
// FAT_syncToDisc is not in this table: it expects its caller to hold the lock and returns its
// error number without storing it.
TRELK_EXPORT(FAT_fsync);
TRELK_EXPORT(FAT_ftruncate);
TRELK_EXPORT(FAT_seek);
TRELK_EXPORT(FAT_read);
TRELK_EXPORT(FAT_write);
TRELK_EXPORT(FAT_close);
// The caller supplies the FatFile record, whose address is then the handle.
TRELK_EXPORT(FAT_open);
TRELK_EXPORT(FAT_partition_destructor);
TRELK_EXPORT(FAT_partition_constructor);
