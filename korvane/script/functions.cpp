// The ten script functions the modification adds to the game's DTA interpreter, their
// registration in the game's function table, and the defines.
#include "korvane/config/config.h"
#include "korvane/script/script.h"

#include "korvane/net/events.h"

namespace {

// The mod data event's payload: identifier field, then data field.
enum : u32 {
    MOD_ID_SIZE = EVENT_MOD_DATA_ID_SIZE,
    MOD_PAYLOAD_SIZE = EVENT_MOD_DATA_SIZE,
    MOD_DATA_SIZE = MOD_PAYLOAD_SIZE - MOD_ID_SIZE,
};

u32 defineCounter;

// What a handler sees of an argument the call does not have: a node of no kind the
// game knows, so it is answered like an argument of the wrong type.
const DataNode kMissingArgument = {0, NODE_MISSING};

// Argument i, evaluated; the missing-argument node when the call has no argument i, so
// nothing that follows the array is read or evaluated.
const DataNode* argumentAt(void* arguments, u32 i) {
    if (!ScriptHasArgument(arguments, i))
        return &kMissingArgument;
    return DataNodeEvaluate(ScriptArgument(arguments, i));
}

float nodeFloat(const DataNode* node) {
    float f;
    memcpy(&f, &node->value, sizeof f);
    return f;
}

DataNode* setFloat(DataNode* result, float value) {
    memcpy(&result->value, &value, sizeof value);
    result->type = NODE_FLOAT;
    return result;
}

// An integer or float argument as a speed; anything else is logged and gives 1.0.
float speedArgument(void* arguments, const char* function) {
    const DataNode* n = argumentAt(arguments, 1);
    if (n->type == NODE_INT)
        return (float)(s32)n->value;
    if (n->type == NODE_FLOAT)
        return nodeFloat(n);
    printf("[KRVN:MSG] Invalid type %i for %s\n", (int)n->type, function);
    return 1.0f;
}

// Length of `text` up to `limit` + 1, so "longer than limit" needs no full scan.
u32 boundedLength(const char* text, u32 limit) {
    u32 n = 0;
    while (n <= limit && text[n])
        n++;
    return n;
}

const ScriptHandler kHandlers[SCRIPT_FUNCTION_COUNT] = {
    PrintToDebugger, ChangeMusicSpeed, ChangeTrackSpeed, GetMusicSpeed,   GetTrackSpeed,
    DTASetVenue,     DTAIsEmulator,    DTARelaunchGame,  DTAGetSongCount, DTASendModData,
};

} // namespace

extern "C" DataNode* PrintToDebugger(DataNode* result, void* arguments) {
    const DataNode* n = argumentAt(arguments, 1);
    if (n->type == NODE_INT)
        printf("[KRVN:MSG] print_debug: %i\n", (int)(s32)n->value);
    else if (n->type == NODE_FLOAT)
        printf("[KRVN:MSG] print_debug: %f\n", (double)nodeFloat(n));
    else if (n->type == NODE_STRING)
        // The game's printf is not known to take a null text.
        printf("[KRVN:MSG] print_debug: %s\n", ScriptString(n) ? ScriptString(n) : "(null)");
    else
        printf("[KRVN:MSG] print_debug: %p\n", (void*)n->value);
    return SetInt(result, 1);
}

extern "C" DataNode* ChangeMusicSpeed(DataNode* result, void* arguments) {
    config.SongSpeedMultiplier = speedArgument(arguments, "krvn_change_music_speed");
    return SetInt(result, 1);
}

extern "C" DataNode* ChangeTrackSpeed(DataNode* result, void* arguments) {
    config.TrackSpeedMultiplier = speedArgument(arguments, "krvn_change_track_speed");
    return SetInt(result, 1);
}

extern "C" DataNode* GetMusicSpeed(DataNode* result, void*) {
    return setFloat(result, config.SongSpeedMultiplier);
}

extern "C" DataNode* GetTrackSpeed(DataNode* result, void*) {
    return setFloat(result, config.TrackSpeedMultiplier);
}

extern "C" DataNode* DTASetVenue(DataNode* result, void* arguments) {
    const DataNode* n = argumentAt(arguments, 1);
    if (n->type != NODE_STRING) {
        printf("[KRVN:MSG] Invalid type %i for krvn_set_venue\n", (int)n->type);
        return SetInt(result, 1);
    }
    const char* venue = ScriptString(n);
    u32 limit = sizeof config.ForcedVenue - 1;
    if (!venue || boundedLength(venue, limit) > limit) {
        printf("[KRVN:MSG] Invalid venue string value for krvn_set_venue\n");
        return SetInt(result, 1);
    }
    // Copied in one call, NUL included (the venue hook reads it without a lock).
    memcpy(config.ForcedVenue, venue, strlen(venue) + 1);
    return SetInt(result, 1);
}

extern "C" DataNode* DTAIsEmulator(DataNode* result, void*) {
    return SetInt(result, KRVN_IsEmulator() ? 1 : 0);
}

extern "C" DataNode* DTARelaunchGame(DataNode* result, void*) {
    KRVN_RelaunchGame();
    return SetInt(result, -1);
}

extern "C" DataNode* DTAGetSongCount(DataNode* result, void*) {
    return SetInt(result, (s32)KRVN_LoadedSongCount);
}

extern "C" DataNode* DTASendModData(DataNode* result, void* arguments) {
    const DataNode* id = argumentAt(arguments, 1);
    const DataNode* data = argumentAt(arguments, 2);
    SetInt(result, 0);
    if (id->type != NODE_STRING || data->type != NODE_STRING) {
        printf("[KRVN:MSG] Invalid types for arguments to krvn_send_mod_data! 1st: %i, 2nd: %i\n",
               (int)id->type, (int)data->type);
        return result;
    }
    u8 payload[MOD_PAYLOAD_SIZE];
    memset(payload, 0, sizeof payload);
    const char* idText = ScriptString(id);
    const char* dataText = ScriptString(data);
    if (!idText || boundedLength(idText, MOD_ID_SIZE) > MOD_ID_SIZE) {
        printf("[KRVN:MSG] Invalid identify string value for krvn_send_mod_data! %p\n", idText);
        return result;
    }
    if (!dataText || boundedLength(dataText, MOD_DATA_SIZE) > MOD_DATA_SIZE) {
        printf("[KRVN:MSG] Invalid data string value for krvn_send_mod_data! %p\n", dataText);
        return result;
    }
    memcpy(payload, idText, strlen(idText));
    memcpy(payload + MOD_ID_SIZE, dataText, strlen(dataText));
    KRVN_SendEvent(EVENT_MOD_DATA, payload, MOD_PAYLOAD_SIZE);
    return SetInt(result, 1);
}

extern "C" void AddDTAFunctions(void) {
    for (u32 i = 0; i < SCRIPT_FUNCTION_COUNT; i++) {
        void** slot = HmxFactoryFuncAt((void*)GAME_SCRIPT_FUNCTION_TABLE,
                                       &globalSymbols[SYM_FIRST_FUNCTION + i]);
        *slot = (void*)kHandlers[i];
    }
    printf("[KRVN:MSG] Added DTA functions!\n");
}

extern "C" const char* DefinesHook(void) {
    u32 n = defineCounter++;
    if (n == 0)
        return "KRVN";
    if (n == 1 && KRVN_IsEmulator())
        return "KRVN_EMULATOR";
    return nullptr;
}
