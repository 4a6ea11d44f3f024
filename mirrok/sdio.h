// The SD card driver: the card in the console's front slot as 512-byte sectors, through
// the IOS SDIO host device. Users reach it only through the block-device record.
#pragma once
#include "loader/blockdev.h"

extern "C" {
extern const BlockDevice __io_wiisd;

BOOL sdio_Startup(void);
BOOL sdio_IsInserted(void);
BOOL sdio_ReadSectors(u32 sector, u32 count, void* buffer);
BOOL sdio_WriteSectors(u32 sector, u32 count, const void* buffer);
BOOL sdio_ClearStatus(void);
BOOL sdio_Shutdown(void);
}
