// The seven disc replacements: SD paths (those beginning "sd:/", as the raw-file lookup
// hands them out) and the open SD files made from them are served from the card through
// cordvol; everything else goes to the platform's function of the same name, unchanged.
#pragma once
#include "loader/platform.h"

enum : u32 {
    SD_FILE_RECORDS = 16,        // SD files open by path at once
    SD_ENTRY_RECORDS = 8,        // SD entry numbers handed out and not yet closed
    SD_HANDLE_FLOOR = 0x80000000 // disc start addresses never exceed it; SD handles do
};

extern "C" {
BOOL DVDOpenHook(const char* path, DVDFileInfo* info);
s32 DVDConvertPathToEntrynumHook(const char* path);
BOOL DVDFastOpenHook(s32 entry, DVDFileInfo* info);
s32 DVDGetCommandBlockStatusHook(const DVDCommandBlock* block);
s32 DVDReadPrioHook(DVDFileInfo* info, void* buffer, s32 length, s32 offset, s32 prio);
BOOL DVDReadAsyncPrioHook(DVDFileInfo* info, void* buffer, s32 length, s32 offset,
                          DVDCallback callback, s32 prio);
BOOL DVDCloseHook(DVDFileInfo* info);
}
