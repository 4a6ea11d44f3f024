// What an event datagram does to krvn-events' decoder: decoding, then both printed forms
// into a roomy buffer and into a small one. A datagram taken as valid has the length its
// header says; every printed form is NUL-terminated within its buffer, as long as
// reported, and holds no control byte.
#pragma once
#include "loader/platform.h"

struct EventReport {
    int status; // EventDecodeStatus
    const char* broken;
};

EventReport event_run(const u8* data, size_t size);
