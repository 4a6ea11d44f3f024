// krvn-events as a user runs it: a listener on 127.0.0.1 fed with datagrams.
#include "contracts/event_types.h"
#include "tests/korvane/net/event_builder.h"
#include "tests/korvane/net/loopback.h"
#include "tests/korvane/net/tool_run.h"
#include "tests/support/scratch.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

std::string tool() {
    return std::string(KRVN_HOST_BIN) + "/krvn-events";
}

// krvn-events with `args`, its output in a scratch folder of its own.
ToolRun start(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {tool()};
    argv.insert(argv.end(), args.begin(), args.end());
    return tool_start(argv, makeScratchDir());
}

TEST(KrvnEventsTool, PrintsEachEventAndSkipsMalformedOnes) {
    u16 port = loopback_free_port();
    ASSERT_NE(port, 0);
    ToolRun r = start(
        {"--bind", "127.0.0.1", "--port", std::to_string(port), "--count", "4", "--timeout", "20"});
    ASSERT_TRUE(loopback_wait_listening(port));
    std::vector<u8> bad_magic = make_event(EVENT_PRESENCE, 2, text_bytes("x"));
    bad_magic[0] = 'Q';
    std::vector<u8> bad_size = make_event(EVENT_PRESENCE, 2, text_bytes("xyz"));
    bad_size[6] = 9;
    std::vector<u8> bad_version = make_event(EVENT_VERSION, 2, {'0', '.', '7', 0});
    bad_version[4] = 1;
    const std::vector<u8> sent[] = {
        make_event(EVENT_VERSION, 2, {'0', '.', '7', 0}),
        bad_magic,
        make_event(EVENT_SONG_SHORTNAME, 2, text_bytes("song")),
        bad_size,
        std::vector<u8>{'K', 'R'},
        bad_version,
        make_event(EVENT_GAME_STATE, 3, {1}),
        make_event(EVENT_MOD_DATA, 2, mod_data_payload("id", "data")),
    };
    for (const std::vector<u8>& d : sent) {
        ASSERT_TRUE(loopback_send(port, d.data(), (s32)d.size()));
        usleep(2000);
    }
    EXPECT_EQ(tool_finish(&r, 20), 0);
    EXPECT_EQ(
        text_lines(slurp(r.out_path)),
        (std::vector<std::string>{"[console] version \"0.7\"", "[console] song_shortname \"song\"",
                                  "[emulator] game_state 1 (game started)",
                                  "[console] mod_data id=\"id\" data=\"data\""}));
    std::vector<std::string> errors = text_lines(slurp(r.err_path));
    ASSERT_EQ(errors.size(), 4u); // one line per malformed datagram
    EXPECT_NE(errors[0].find("krvn-events: datagram of 9 bytes from 127.0.0.1:"),
              std::string::npos);
    EXPECT_NE(errors[0].find("wrong magic"), std::string::npos);
    EXPECT_NE(errors[1].find("size byte disagrees"), std::string::npos);
    EXPECT_NE(errors[2].find("shorter than the 8-byte header"), std::string::npos);
    EXPECT_NE(errors[3].find("unknown protocol version"), std::string::npos);
}

TEST(KrvnEventsTool, JsonLines) {
    u16 port = loopback_free_port();
    ToolRun r = start({"--json", "--bind", "127.0.0.1", "--port", std::to_string(port), "--count",
                       "2", "--timeout", "20"});
    ASSERT_TRUE(loopback_wait_listening(port));
    std::vector<u8> a = make_event(EVENT_VENUE, 2, text_bytes("a \"b\""));
    std::vector<u8> b = make_event(EVENT_BAND_SLOTS, 2, {1, 0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0});
    ASSERT_TRUE(loopback_send(port, a.data(), (s32)a.size()));
    ASSERT_TRUE(loopback_send(port, b.data(), (s32)b.size()));
    EXPECT_EQ(tool_finish(&r, 20), 0);
    std::vector<std::string> out = text_lines(slurp(r.out_path));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], "{\"type\":\"venue\",\"type_number\":8,\"platform\":\"console\","
                      "\"text\":\"a \\\"b\\\"\"}");
    EXPECT_EQ(out[1].rfind("{\"type\":\"band_slots\",\"type_number\":7,\"platform\":\"console\","
                           "\"slots\":[{\"slot\":0,\"present\":true,\"word08\":5,\"word10\":6},",
                           0),
              0u);
    EXPECT_EQ(slurp(r.err_path), "");
}

TEST(KrvnEventsTool, TimeoutEndsTheListener) {
    // Without --count, silence for --timeout seconds is a normal end.
    u16 port = loopback_free_port();
    ToolRun quiet =
        start({"--bind", "127.0.0.1", "--port", std::to_string(port), "--timeout", "0.3"});
    EXPECT_EQ(tool_finish(&quiet, 20), 0);
    EXPECT_EQ(slurp(quiet.out_path), "");
    // With --count, running out of time before the count is a failure.
    port = loopback_free_port();
    ToolRun counted = start({"--bind", "127.0.0.1", "--port", std::to_string(port), "--count", "2",
                             "--timeout", "0.5"});
    ASSERT_TRUE(loopback_wait_listening(port));
    std::vector<u8> one = make_event(EVENT_GAME_STATE, 2, {0});
    ASSERT_TRUE(loopback_send(port, one.data(), (s32)one.size()));
    EXPECT_EQ(tool_finish(&counted, 20), 1);
    EXPECT_EQ(slurp(counted.out_path), "[console] game_state 0 (game ended)\n");
    EXPECT_EQ(slurp(counted.err_path), "krvn-events: timeout: 1 of 2 events received\n");
}

TEST(KrvnEventsTool, CommandLine) {
    ToolRun help = start({"--help"});
    EXPECT_EQ(tool_finish(&help, 10), 0);
    EXPECT_NE(slurp(help.out_path).find("usage: krvn-events"), std::string::npos);

    struct Case {
        std::vector<std::string> args;
        const char* error;
    };
    const Case cases[] = {
        {{"--port", "0"}, "krvn-events: 0: port must be a number from 1 to 65535\n"},
        {{"--port", "65536"}, "krvn-events: 65536: port must be a number from 1 to 65535\n"},
        {{"--port", "12ab"}, "krvn-events: 12ab: port must be a number from 1 to 65535\n"},
        {{"--port"}, "krvn-events: --port: needs a value\n"},
        {{"--bind", "localhost"}, "krvn-events: localhost: not an IPv4 address\n"},
        {{"--bind", "127.0.0.300"}, "krvn-events: 127.0.0.300: not an IPv4 address\n"},
        {{"--count", "0"}, "krvn-events: 0: count must be a positive number\n"},
        {{"--count", "-3"}, "krvn-events: -3: count must be a positive number\n"},
        {{"--timeout", "0"}, "krvn-events: 0: timeout must be a positive number of seconds\n"},
        {{"--timeout", "soon"},
         "krvn-events: soon: timeout must be a positive number of seconds\n"},
        {{"--verbose"}, "krvn-events: --verbose: unknown option (see --help)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        ToolRun r = start(c.args);
        EXPECT_EQ(tool_finish(&r, 10), 1);
        EXPECT_EQ(slurp(r.err_path), c.error);
        EXPECT_EQ(slurp(r.out_path), "");
    }

    // A port that is taken is an error, not a hang.
    Listener taken;
    ASSERT_TRUE(listener_open(&taken, 0));
    ToolRun busy =
        start({"--bind", "127.0.0.1", "--port", std::to_string(taken.port), "--timeout", "5"});
    EXPECT_EQ(tool_finish(&busy, 10), 1);
    EXPECT_EQ(slurp(busy.err_path), "krvn-events: bind 127.0.0.1:" + std::to_string(taken.port) +
                                        ": Address already in use\n");
    listener_close(&taken);
}

} // namespace
