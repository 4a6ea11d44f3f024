// Puts the SD slot model into the IOS registry.
#include "console/sdio.h"

void sd_model_register(void) {
    console_ios_register(SD_SLOT_PATH, &sd_model_ops, nullptr);
}
