// The front SD slot as console-sim sets it up, on Dolphin: the slot and its card are
// Dolphin's own "/dev/sdio/slot0" over the image the host runner configured, so there
// is nothing to register or insert; only the card's kind is worked out as Dolphin does
// (high capacity above 2 GiB), from the image size the runner passed along.
#define _LARGEFILE64_SOURCE
#include <errno.h>
#include <sys/stat.h>

#include "console/sdio.h"

namespace {

enum : u64 { DOLPHIN_HIGH_CAPACITY_ABOVE = 2ull << 30 };

u64 card_bytes;

} // namespace

bool sd_model_register(void) {
    return true;
}

bool sd_model_switches_for_image(const char* image, SdCardSwitches* sw) {
    struct stat64 st;
    if (stat64(image, &st) != 0)
        return false;
    card_bytes = (u64)st.st_size;
    *sw = SdCardSwitches{};
    sw->inserted = true;
    sw->iosInitialised = true;
    sw->highCapacity = card_bytes > DOLPHIN_HIGH_CAPACITY_ABOVE;
    sw->readFailSector = SD_NO_SECTOR;
    sw->writeFailSector = SD_NO_SECTOR;
    return true;
}

// Dolphin decides the card's kind by its size alone; another kind cannot be asked for.
bool sd_model_insert(const char* image, const SdCardSwitches* sw) {
    if (sw->highCapacity != (card_bytes > DOLPHIN_HIGH_CAPACITY_ABOVE)) {
        fprintf(stderr, "console-sim: %s: Dolphin makes this card %s capacity\n", image,
                sw->highCapacity ? "standard" : "high");
        errno = EINVAL;
        return false;
    }
    return true;
}

// Dolphin's slot keeps no count of refused requests; the tests judge Dolphin's answers by
// the card image and its log instead.
u32 sd_model_refusal_total(void) {
    return 0;
}
