/*
 * Stands in for functions of the game: they note their arguments in the shared `fake` and answer
 * with what a test placed there beforehand. SetAddress does some work as well, parsing the text
 * and filling in the caller's record. `fake` and `config` are global, so one test's values reach
 * the next unless fake_reset runs in between.
 */
#include "tests/korvane/net/fake_game.h"
#include "contracts/wire.h"

#include <stdio.h>

ConfigRecord config;
FakeGame fake;

void fake_reset(void) {
    fake = FakeGame{};
    memset(&config, 0, sizeof config);
}

namespace {
bool parseAddress(const char* text, u32* address, u16* port) {
    unsigned a = 0, b = 0, c = 0, d = 0, p = 0;
    int used = 0;
    *address = 0;
    *port = 0;
    // %n stores how many characters were read and is not counted in the result, so a nonzero
    // text[used] means something follows the number.
    if (sscanf(text, ":%u%n", &p, &used) == 1 && text[used] == 0 && p < 65536) {
        *port = (u16)p;
        return true;
    }
    if (sscanf(text, "%u.%u.%u.%u%n", &a, &b, &c, &d, &used) != 4 || a > 255 || b > 255 ||
        c > 255 || d > 255)
        return false;
    *address = a << 24 | b << 16 | c << 8 | d;
    if (text[used] == 0)
        return true;
    int more = 0;
    if (sscanf(text + used, ":%u%n", &p, &more) != 1 || text[used + more] != 0 || p >= 65536)
        return false;
    *port = (u16)p;
    return true;
}
} // namespace

extern "C" {

int SetAddress(void* object, const char* address) {
    fake.set_address_texts.push_back(address ? address : "(null)");
    fake.set_address_objects.push_back(object);
    u8* record = (u8*)object;
    // Looked at before the record is filled in below, as this tells whether the caller cleared its
    // first eight bytes.
    fake.set_address_record_was_zero = true;
    for (int i = 0; i < 8; i++)
        fake.set_address_record_was_zero &= record[i] == 0;
    u32 ip;
    u16 port;
    if (address && parseAddress(address, &ip, &port)) {
        // Port at byte 2 and address at byte 4, both big-endian. Null or unreadable text leaves
        // the record as it was, and the result comes from `fake` either way.
        putBe16(record + 2, port);
        putBe32(record + 4, ip);
    }
    return fake.set_address_result;
}

int StartDNSLookup(void* object, const char* host) {
    fake.dns_hosts.push_back(host ? host : "(null)");
    fake.dns_objects.push_back(object);
    return fake.dns_result;
}

int RandomInt(int low, int high) {
    // The index is taken before the range is added, so the first call gets random_values[0]. Once
    // the list runs out the answer is 0, even if that lies outside the range.
    size_t i = fake.random_ranges.size();
    fake.random_ranges.push_back({low, high});
    return i < fake.random_values.size() ? fake.random_values[i] : 0;
}

const char* GetSongShortname(void* object) {
    fake.shortname_object = object;
    return fake.shortname;
}

int GetSongIDFromShortname(void* songManager, Symbol* shortname, int one) {
    fake.id_manager = songManager;
    fake.id_handle_text = shortname->text;
    fake.id_third = one;
    return fake.song_id;
}

void* GetMetadata(void* songManager, int songId) {
    fake.metadata_manager = songManager;
    fake.metadata_id = songId;
    return fake.metadata;
}

void* GetBandUserFromSlot(void* object, int slot) {
    fake.band_object = object;
    fake.band_slots_asked.push_back(slot);
    // A slot outside 0 to 3 gives null but has already been recorded.
    return slot >= 0 && slot < 4 ? fake.band_users[slot] : nullptr;
}

int UpdatePresence(void* argument) {
    fake.presence_arguments.push_back(argument);
    return fake.presence_result;
}

void* GameConstruct(void* object) {
    fake.construct_objects.push_back(object);
    return fake.construct_result;
}

void* GameDestruct(void* object, int second) {
    fake.destruct_calls.push_back({object, second});
    return fake.destruct_result;
}

} // extern "C"
