// The Korvane module file: descriptor and load table, in table order.
#include "loader/trelk.h"

// Declares the module's metadata, exports the launcher's two objects, and pairs the entry point,
// application constructor and DVD functions with their hooks.
TRELK_META(license, "MIT");
TRELK_META(author, "The Korvane developers");
TRELK_META(version, "0.7");
TRELK_META(trelk, "0.1");
TRELK_META(name, "Korvane");
TRELK_META(game, "SZB?");

// Text and marker go together: LoadConfig reads the text only when the marker matches.
TRELK_EXPORT(KRVN_Launcher_Config);
TRELK_EXPORT(KRVN_Launcher_HasConfig);
TRELK_REPLACE(_start, EntryPointHook);
TRELK_REPLACE(AppConstructor, AppConstructorHook);
TRELK_REPLACE(DVDClose, DVDCloseHook);
TRELK_REPLACE(DVDReadAsyncPrio, DVDReadAsyncPrioHook);
TRELK_REPLACE(DVDReadPrio, DVDReadPrioHook);
TRELK_REPLACE(DVDGetCommandBlockStatus, DVDGetCommandBlockStatusHook);
TRELK_REPLACE(DVDFastOpen, DVDFastOpenHook);
TRELK_REPLACE(DVDConvertPathToEntrynum, DVDConvertPathToEntrynumHook);
TRELK_REPLACE(DVDOpen, DVDOpenHook);
