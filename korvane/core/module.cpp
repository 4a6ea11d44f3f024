// The Korvane module file: descriptor and load table, in table order.
#include "loader/trelk.h"

TRELK_META(license, "MIT");
TRELK_META(author, "The Korvane developers");
TRELK_META(version, "0.7");
TRELK_META(trelk, "0.1");
TRELK_META(name, "Korvane");
TRELK_META(game, "SZB?");

TRELK_EXPORT(KRVN_Launcher_Config);
TRELK_EXPORT(KRVN_Launcher_HasConfig);
TRELK_REPLACE(_start, EntryPointHook);
TRELK_REPLACE(AppConstructor, AppConstructorHook);
// The disc replacements follow here, in this order: DVDClose, DVDReadAsyncPrio,
// DVDReadPrio, DVDGetCommandBlockStatus, DVDFastOpen, DVDConvertPathToEntrynum, DVDOpen.
