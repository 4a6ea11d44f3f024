// The game functions the network services call, as plain test fakes that record their
// arguments; the configuration record they read.
#pragma once
#include "korvane/config/config.h"
#include "korvane/core/game.h"

#include <string>
#include <vector>

struct FakeGame {
    // SetAddress: reads "a.b.c.d", "a.b.c.d:port" or ":port" into the record's port (+2)
    // and address (+4), big-endian; any other text leaves the record as it was.
    std::vector<std::string> set_address_texts;
    std::vector<void*> set_address_objects;
    bool set_address_record_was_zero;
    int set_address_result;
    // StartDNSLookup.
    std::vector<std::string> dns_hosts;
    std::vector<void*> dns_objects;
    int dns_result;
    // RandomInt: returns random_values in turn (then 0).
    std::vector<int> random_values;
    std::vector<std::pair<int, int>> random_ranges;
    // The song.
    const char* shortname;
    void* shortname_object;
    int song_id;
    void* id_manager;
    const char* id_handle_text;
    int id_third;
    void* metadata;
    void* metadata_manager;
    int metadata_id;
    // The band.
    void* band_users[4];
    void* band_object;
    std::vector<int> band_slots_asked;
    // Presence, construction, destruction.
    std::vector<void*> presence_arguments;
    int presence_result;
    std::vector<void*> construct_objects;
    void* construct_result;
    std::vector<std::pair<void*, int>> destruct_calls;
    void* destruct_result;
};

extern FakeGame fake;
// Clears the fake and zeroes the configuration record.
void fake_reset(void);
