// krvn-events --serve as a user runs it: datagrams sent to it on 127.0.0.1, its HTTP
// side read by clients on loopback, and its page loaded by a real browser.
#include "contracts/event_types.h"
#include "tests/korvane/net/event_builder.h"
#include "tests/korvane/net/loopback.h"
#include "tests/korvane/net/raw_http.h"
#include "tests/korvane/net/tool_run.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace {

std::string tool() {
    return std::string(KRVN_HOST_BIN) + "/krvn-events";
}

bool eventually(const std::function<bool()>& done, double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (done())
            return true;
        usleep(10000);
    }
    return done();
}

size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t k = text.find(what); k != std::string::npos; k = text.find(what, k + 1))
        n++;
    return n;
}

// krvn-events --json listening on a free UDP port of 127.0.0.1 and serving on a free
// TCP port of 127.0.0.1.
struct Served {
    ToolRun run;
    u16 udp;
    int http;
};

bool serve(Served* s, const std::vector<std::string>& extra) {
    s->udp = loopback_free_port();
    s->http = 0;
    std::vector<std::string> args = {tool(),      "--json",     "--bind",
                                     "127.0.0.1", "--port",     std::to_string(s->udp),
                                     "--serve",   "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    s->run = tool_start(args, makeScratchDir());
    const std::string ready = "krvn-events: serving http://127.0.0.1:";
    return eventually(
        [&] {
            std::string err = slurp(s->run.err_path);
            size_t k = err.find(ready);
            if (k == std::string::npos || err.find("/\n", k) == std::string::npos)
                return false;
            s->http = atoi(err.c_str() + k + ready.size());
            return true;
        },
        10);
}

void send(const Served& s, const std::vector<u8>& d) {
    ASSERT_TRUE(loopback_send(s.udp, d.data(), (s32)d.size()));
}

httplib::Result get(int port, const std::string& path) {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(5);
    c.set_read_timeout(5);
    return c.Get(path);
}

std::string stateOf(int port) {
    httplib::Result r = get(port, "/state");
    return r && r->status == 200 ? r->body : "";
}

long numberIn(const std::string& json, const char* key) {
    std::string k = std::string("\"") + key + "\":";
    size_t at = json.find(k);
    return at == std::string::npos ? -1 : atol(json.c_str() + at + k.size());
}

// The state without the server's two counters, which come last.
std::string gamePart(const std::string& state) {
    return state.substr(0, state.find(",\"event_id\":"));
}

// An event stream read on a thread of its own until the server ends it.
struct StreamReader {
    std::thread thread;
    std::mutex mutex;
    std::string text;
    int status = 0;
    std::string type; // of the response
    bool ended = false;
};

void streamOpen(StreamReader* r, int port, const char* path, const httplib::Headers& headers = {}) {
    r->thread = std::thread([r, port, path, headers] {
        httplib::Client c("127.0.0.1", port);
        c.set_connection_timeout(5);
        c.set_read_timeout(30); // the stream sends a comment every 15 s while idle
        httplib::Result res = c.Get(
            path, headers,
            [r](const httplib::Response& response) {
                std::lock_guard<std::mutex> lock(r->mutex);
                r->status = response.status;
                r->type = response.get_header_value("Content-Type");
                return true;
            },
            [r](const char* data, size_t n) {
                std::lock_guard<std::mutex> lock(r->mutex);
                r->text.append(data, n);
                return true;
            });
        std::lock_guard<std::mutex> lock(r->mutex);
        r->ended = true;
    });
}

std::string streamText(StreamReader* r) {
    std::lock_guard<std::mutex> lock(r->mutex);
    return r->text;
}

// Subscribed once the stream's opening comment has come.
bool streamStarted(StreamReader* r) {
    return eventually([r] { return streamText(r).find(": krvn-events\n") != std::string::npos; },
                      10);
}

bool streamJoin(StreamReader* r, double seconds) {
    bool ended = eventually(
        [r] {
            std::lock_guard<std::mutex> lock(r->mutex);
            return r->ended;
        },
        seconds);
    if (ended)
        r->thread.join();
    else
        r->thread.detach(); // the test fails; the read timeout ends the thread
    return ended;
}

struct Message {
    std::string id;
    std::string data;
};

std::vector<Message> messages(const std::string& text) {
    std::vector<Message> v;
    size_t start = 0;
    for (size_t end; (end = text.find("\n\n", start)) != std::string::npos; start = end + 2) {
        Message m;
        for (const std::string& line : text_lines(text.substr(start, end - start))) {
            if (line.rfind("id: ", 0) == 0)
                m.id = line.substr(4);
            else if (line.rfind("data: ", 0) == 0)
                m.data = line.substr(6);
        }
        if (!m.data.empty())
            v.push_back(m);
    }
    return v;
}

std::vector<std::string> dataOf(const std::vector<Message>& v) {
    std::vector<std::string> d;
    for (const Message& m : v)
        d.push_back(m.data);
    return d;
}

std::vector<u8> bandPayload() {
    return {1, 1, 0, 1, 0x00, 0x01, 0, 0x03, 0x03, 0x02, 0, 0xFF};
}

const char BAND_JSON[] = "\"band\":[{\"slot\":0,\"present\":true,\"word08\":0,\"word10\":3},"
                         "{\"slot\":1,\"present\":true,\"word08\":1,\"word10\":2},"
                         "{\"slot\":2,\"present\":false,\"word08\":0,\"word10\":0},"
                         "{\"slot\":3,\"present\":true,\"word08\":3,\"word10\":255}]";

// The events the game sends when a song starts.
std::vector<std::vector<u8>> songStart() {
    return {make_event(EVENT_SONG_SHORTNAME, 2, text_bytes("krvnsong")),
            make_event(EVENT_SONG_FIELD_A, 2, text_bytes("Korvane Test Song")),
            make_event(EVENT_SONG_FIELD_B, 2, text_bytes("The Doubles")),
            make_event(EVENT_BAND_SLOTS, 2, bandPayload()), make_event(EVENT_GAME_STATE, 2, {1})};
}

enum StepKind {
    APPLIED, // changes the state as `expect` says
    PASSED,  // a type this tool does not know: on the streams, the state unchanged
    REFUSED, // malformed: skipped, nothing changes
};

struct Step {
    const char* what;
    std::vector<u8> datagram;
    StepKind kind;
    std::vector<std::string> expect;
};

std::vector<u8> resized(std::vector<u8> d, size_t size) {
    d.resize(size, 'x');
    return d;
}

std::vector<u8> withByte(std::vector<u8> d, size_t at, u8 value) {
    d[at] = value;
    return d;
}

std::vector<Step> sessionSteps() {
    const std::string song = "\"song\":{\"shortname\":\"krvnsong\",\"field_a\":\"Korvane Test "
                             "Song\",\"field_b\":\"The Doubles\"}";
    const std::string no_fields = "\"field_a\":null,\"field_b\":null}";
    std::vector<u8> presence = text_bytes("Playing \"krvnsong\" <live> ");
    presence.push_back(0xFF); // no UTF-8: JSON reads it as Latin-1
    std::vector<u8> presence_event = make_event(EVENT_PRESENCE, 2, presence);
    std::vector<u8> full = make_event(EVENT_PRESENCE, 2, std::vector<u8>(255, 'p'));
    return {
        {"version",
         make_event(EVENT_VERSION, 3, {'0', '.', '7', 0}),
         APPLIED,
         {"{\"playing\":false,\"game_state\":null,", "\"version\":\"0.7\"",
          "\"platform\":\"emulator\",\"platform_number\":3"}},
        {"short name",
         make_event(EVENT_SONG_SHORTNAME, 2, text_bytes("krvnsong")),
         APPLIED,
         {"\"song\":{\"shortname\":\"krvnsong\"," + no_fields,
          "\"platform\":\"console\",\"platform_number\":2"}},
        {"field a",
         make_event(EVENT_SONG_FIELD_A, 2, text_bytes("Korvane Test Song")),
         APPLIED,
         {"\"field_a\":\"Korvane Test Song\",\"field_b\":null}"}},
        {"field b", make_event(EVENT_SONG_FIELD_B, 2, text_bytes("The Doubles")), APPLIED, {song}},
        {"band", make_event(EVENT_BAND_SLOTS, 2, bandPayload()), APPLIED, {BAND_JSON}},
        {"start",
         make_event(EVENT_GAME_STATE, 2, {1}),
         APPLIED,
         {"{\"playing\":true,\"game_state\":1," + song}},
        {"shorter than a header", {'K', 'R', 'V'}, REFUSED, {}},
        {"wrong magic", withByte(presence_event, 0, 'Q'), REFUSED, {}},
        {"protocol version 1", withByte(presence_event, 4, 1), REFUSED, {}},
        {"size byte too large", withByte(presence_event, 6, 200), REFUSED, {}},
        {"45 bytes beyond the largest payload", resized(full, 8 + 255 + 45), REFUSED, {}},
        {"2000-byte datagram", resized(full, 2000), REFUSED, {}},
        {"game state 2", make_event(EVENT_GAME_STATE, 2, {2}), REFUSED, {}},
        {"band of 11 bytes", make_event(EVENT_BAND_SLOTS, 2, std::vector<u8>(11, 1)), REFUSED, {}},
        {"type 5", make_event(5, 2, text_bytes("z")), PASSED, {}},
        {"type 200 on platform 9", make_event(200, 9, {}), PASSED, {}},
        {"venue",
         make_event(EVENT_VENUE, 2, text_bytes("arena")),
         APPLIED,
         {"\"venue\":\"arena\""}},
        {"presence",
         presence_event,
         APPLIED,
         {"\"presence\":\"Playing \\\"krvnsong\\\" <live> \\u00ff\""}},
        {"mod data",
         make_event(EVENT_MOD_DATA, 2, mod_data_payload("sim", "score=123456")),
         APPLIED,
         {"\"mod_data\":{\"id\":\"sim\",\"data\":\"score=123456\"}"}},
        {"end: the song stays, not playing",
         make_event(EVENT_GAME_STATE, 2, {0}),
         APPLIED,
         {"{\"playing\":false,\"game_state\":0," + song + "," + BAND_JSON}},
        {"a new song's short name replaces the whole song",
         make_event(EVENT_SONG_SHORTNAME, 2, text_bytes("second")),
         APPLIED,
         {"{\"playing\":false,\"game_state\":0,\"song\":{\"shortname\":\"second\"," + no_fields}},
        {"its start",
         make_event(EVENT_GAME_STATE, 2, {1}),
         APPLIED,
         {"{\"playing\":true,\"game_state\":1,\"song\":{\"shortname\":\"second\"," + no_fields}},
        {"its end",
         make_event(EVENT_GAME_STATE, 2, {0}),
         APPLIED,
         {"{\"playing\":false,\"game_state\":0,"}},
        {"a start without a short name: a song without names",
         make_event(EVENT_GAME_STATE, 2, {1}),
         APPLIED,
         {"{\"playing\":true,\"game_state\":1,\"song\":{\"shortname\":null," + no_fields}},
        {"venue from an unknown platform",
         make_event(EVENT_VENUE, 7, text_bytes("club")),
         APPLIED,
         {"\"venue\":\"club\"", "\"platform\":\"unknown\",\"platform_number\":7"}},
    };
}

TEST(KrvnEventsServe, StateAfterEachStepAndEveryEventOnceToTwoClients) {
    std::vector<Step> steps = sessionSteps();
    unsigned events = 0;
    for (const Step& s : steps)
        events += s.kind != REFUSED;
    // One more event after the steps ends the program.
    Served s;
    ASSERT_TRUE(serve(&s, {"--count", std::to_string(events + 1), "--timeout", "60"}));
    EXPECT_EQ(stateOf(s.http),
              "{\"playing\":false,\"game_state\":null,\"song\":{\"shortname\":null,\"field_a\":"
              "null,\"field_b\":null},\"band\":null,\"venue\":null,\"presence\":null,"
              "\"mod_data\":null,\"version\":null,\"platform\":null,\"platform_number\":null,"
              "\"event_id\":0,\"clients\":0}\n");
    StreamReader a, b;
    streamOpen(&a, s.http, "/events");
    streamOpen(&b, s.http, "/events");
    ASSERT_TRUE(streamStarted(&a));
    ASSERT_TRUE(streamStarted(&b));
    EXPECT_EQ(numberIn(stateOf(s.http), "clients"), 2);

    unsigned taken = 0, refused = 0;
    std::string before = gamePart(stateOf(s.http));
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        send(s, step.datagram);
        // One thread takes the datagrams in order: once it has answered this one (an
        // event counted, or a line on stderr), the state shows its effect.
        if (step.kind == REFUSED) {
            refused++;
            ASSERT_TRUE(eventually(
                [&] { return countOf(slurp(s.run.err_path), " skipped: ") == refused; }, 10));
        } else {
            taken++;
            ASSERT_TRUE(eventually(
                [&] { return numberIn(stateOf(s.http), "event_id") == (long)taken; }, 10));
        }
        std::string after = stateOf(s.http);
        if (step.kind == APPLIED) {
            for (const std::string& e : step.expect)
                EXPECT_NE(after.find(e), std::string::npos) << e << "\nin " << after;
            EXPECT_NE(gamePart(after), before);
        } else {
            EXPECT_EQ(gamePart(after), before);
            EXPECT_EQ(numberIn(after, "event_id"), (long)taken);
        }
        before = gamePart(after);
    }

    // --count ends the program; the streams send what they hold and end.
    send(s, make_event(EVENT_PRESENCE, 2, text_bytes("last")));
    EXPECT_EQ(tool_finish(&s.run, 15), 0) << slurp(s.run.err_path);
    ASSERT_TRUE(streamJoin(&a, 15));
    ASSERT_TRUE(streamJoin(&b, 15));
    std::vector<std::string> printed = text_lines(slurp(s.run.out_path));
    ASSERT_EQ(printed.size(), events + 1);
    // The first unknown type, after six known events, with its number and payload.
    EXPECT_NE(printed[6].find("\"type_number\":5,"), std::string::npos) << printed[6];
    EXPECT_NE(printed[6].find("\"payload_hex\":\"7a\""), std::string::npos) << printed[6];
    for (StreamReader* r : {&a, &b}) {
        std::vector<Message> got = messages(streamText(r));
        EXPECT_EQ(dataOf(got), printed); // every event once, in order, as --json prints it
        for (size_t i = 0; i < got.size(); i++)
            EXPECT_EQ(got[i].id, std::to_string(i + 1));
    }
}

// The real producer: a play session of the console double sent to the server.
TEST(KrvnEventsServe, PlaySessionOfTheConsoleDouble) {
    Served s;
    ASSERT_TRUE(serve(&s, {"--count", "10", "--timeout", "60"}));
    StreamReader events, states;
    streamOpen(&events, s.http, "/events");
    streamOpen(&states, s.http, "/state/stream");
    ASSERT_TRUE(streamStarted(&events));
    ASSERT_TRUE(streamStarted(&states));
    std::string ini = s.run.dir + "/launcher.ini";
    std::ofstream(ini) << "[Events]\nEnableEvents = true\nBroadcastTarget = 127.0.0.1:" << s.udp
                       << "\n";
    ToolRun sim = tool_start({std::string(KRVN_HOST_BIN) + "/console-sim", "--modules",
                              KRVN_MODULE_DIR, "--launcher", ini, "--ip", "127.0.0.41", "--play"},
                             s.run.dir);
    EXPECT_EQ(tool_finish(&sim, 120), 0) << slurp(sim.err_path);
    EXPECT_EQ(tool_finish(&s.run, 30), 0) << slurp(s.run.err_path);
    ASSERT_TRUE(streamJoin(&events, 15));
    ASSERT_TRUE(streamJoin(&states, 15));
    std::vector<std::string> printed = text_lines(slurp(s.run.out_path));
    ASSERT_EQ(printed.size(), 10u);
    EXPECT_EQ(dataOf(messages(streamText(&events))), printed);
    // The state stream starts with the state at subscription and ends with the state
    // after the last event; in between a newer state may replace older ones.
    std::vector<std::string> seen = dataOf(messages(streamText(&states)));
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(numberIn(seen.front(), "event_id"), 0);
    for (size_t i = 1; i < seen.size(); i++)
        EXPECT_GT(numberIn(seen[i], "event_id"), numberIn(seen[i - 1], "event_id"));
    EXPECT_EQ(gamePart(seen.back()),
              std::string("{\"playing\":false,\"game_state\":0,\"song\":{\"shortname\":"
                          "\"krvnsong\",\"field_a\":\"Korvane Test Song\",\"field_b\":\"The "
                          "Doubles\"},") +
                  BAND_JSON +
                  ",\"venue\":\"arena\",\"presence\":\"Playing krvnsong\",\"mod_data\":{"
                  "\"id\":\"sim\",\"data\":\"score=123456\"},\"version\":\"0.7\",\"platform\":"
                  "\"console\",\"platform_number\":2");
    EXPECT_EQ(numberIn(seen.back(), "event_id"), 10);
}

TEST(KrvnEventsServe, ContentTypesPathsAndThePageWithoutScript) {
    Served s;
    ASSERT_TRUE(serve(&s, {"--timeout", "60"}));
    for (const std::vector<u8>& d : songStart())
        send(s, d);
    send(s, make_event(EVENT_VENUE, 2, text_bytes("<b>Rock & \"Roll\"</b>")));
    std::vector<u8> presence = text_bytes("caf\xC3\xA9 ");
    presence.push_back(0xFF); // no UTF-8: Latin-1, as the JSON form reads it
    send(s, make_event(EVENT_PRESENCE, 2, presence));
    ASSERT_TRUE(eventually([&] { return numberIn(stateOf(s.http), "event_id") == 7; }, 10));
    EXPECT_NE(stateOf(s.http).find("\"presence\":\"caf\xC3\xA9 \\u00ff\""), std::string::npos);

    struct Case {
        const char* path;
        int status;
        const char* type;
    };
    const Case cases[] = {
        {"/", 200, "text/html; charset=utf-8"},
        {"/state", 200, "application/json"},
        {"/state?pretty", 200, "application/json"}, // a query leaves the path as it is
        {"/nothing", 404, "text/plain; charset=utf-8"},
        {"/index.html", 404, "text/plain; charset=utf-8"},
        {"/state/", 404, "text/plain; charset=utf-8"},
        {"/events/1", 404, "text/plain; charset=utf-8"},
        {"/../state", 404, nullptr}, // the library refuses the path before any handler
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        httplib::Result r = get(s.http, c.path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        if (c.type) {
            EXPECT_EQ(r->get_header_value("Content-Type"), c.type);
        }
    }
    StreamReader streams[2];
    const char* stream_paths[2] = {"/events", "/state/stream"};
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(stream_paths[i]);
        streamOpen(&streams[i], s.http, stream_paths[i]);
        ASSERT_TRUE(streamStarted(&streams[i]));
        std::lock_guard<std::mutex> lock(streams[i].mutex);
        EXPECT_EQ(streams[i].status, 200);
        EXPECT_EQ(streams[i].type, "text/event-stream");
    }

    // Without its script the page already shows the state, escaped for HTML.
    httplib::Result page = get(s.http, "/");
    ASSERT_TRUE(page);
    const std::string& html = page->body;
    for (const char* shown : {
             "<main id=\"panel\" class=\"playing\">",
             "<p id=\"status\" class=\"f playing\">Playing</p>",
             "<h1 id=\"field_a\" class=\"f\">Korvane Test Song</h1>",
             "<p id=\"field_b\" class=\"f\">The Doubles</p>",
             "<span id=\"shortname\" class=\"f half\">krvnsong</span>",
             "<span id=\"venue\" class=\"f half\">&lt;b&gt;Rock &amp; "
             "&quot;Roll&quot;&lt;/b&gt;</span>",
             // The band's numbers as names: part 3 is vocals, difficulty 0 easy, 255 unknown.
             "Slot 1</span><span id=\"slot0\" class=\"f\">Vocals\xC2\xA0\xC2\xB7 Easy</span>",
             "Slot 3</span><span id=\"slot2\" class=\"f\">empty</span>",
             "Slot 4</span><span id=\"slot3\" class=\"f\">?\xC2\xA0\xC2\xB7 Expert</span>",
             "<span class=\"label\">In game</span><span id=\"presence\" class=\"f\">caf\xC3\xA9 "
             "\xC3\xBF</span>",
             "<span id=\"version\" class=\"f half\">\xE2\x80\x94</span>", // not known yet
             "<noscript><meta http-equiv=\"refresh\"",
             "background:transparent",
         })
        EXPECT_NE(html.find(shown), std::string::npos) << shown;
    // Nothing is fetched from outside: no links, sources, imports or absolute URLs.
    for (const char* outside : {"src=", "href=", "@import", "url(", "http:", "https:", "//"})
        EXPECT_EQ(html.find(outside), std::string::npos) << outside;
    EXPECT_EQ(countOf(html, "<script>"), 1u);
    tool_kill(&s.run);
    for (StreamReader& r : streams)
        EXPECT_TRUE(streamJoin(&r, 15));
}

// A client that reconnects names the last event it had and gets the ones after it, while
// they are kept; an id the server never gave (it restarted since) starts afresh.
TEST(KrvnEventsServe, ReconnectingClientGetsWhatItMissed) {
    Served s;
    ASSERT_TRUE(serve(&s, {"--count", "4", "--timeout", "60"}));
    for (const char* venue : {"one", "two", "three"})
        send(s, make_event(EVENT_VENUE, 2, text_bytes(venue)));
    ASSERT_TRUE(eventually([&] { return numberIn(stateOf(s.http), "event_id") == 3; }, 10));
    StreamReader resumed, unknown, fresh;
    streamOpen(&resumed, s.http, "/events", {{"Last-Event-ID", "1"}});
    streamOpen(&unknown, s.http, "/events", {{"Last-Event-ID", "99"}});
    streamOpen(&fresh, s.http, "/events");
    for (StreamReader* r : {&resumed, &unknown, &fresh})
        ASSERT_TRUE(streamStarted(r));
    send(s, make_event(EVENT_VENUE, 2, text_bytes("four")));
    EXPECT_EQ(tool_finish(&s.run, 15), 0) << slurp(s.run.err_path);
    for (StreamReader* r : {&resumed, &unknown, &fresh})
        ASSERT_TRUE(streamJoin(r, 15));
    auto ids = [](StreamReader* r) {
        std::vector<std::string> v;
        for (const Message& m : messages(streamText(r)))
            v.push_back(m.id + " " + m.data.substr(m.data.rfind("\"text\":")));
        return v;
    };
    EXPECT_EQ(ids(&resumed),
              (std::vector<std::string>{"2 \"text\":\"two\"}", "3 \"text\":\"three\"}",
                                        "4 \"text\":\"four\"}"}));
    EXPECT_EQ(ids(&unknown), (std::vector<std::string>{"4 \"text\":\"four\"}"}));
    EXPECT_EQ(ids(&fresh), (std::vector<std::string>{"4 \"text\":\"four\"}"}));
}

// Past the 1024 events kept: a client that names the event just before the oldest kept
// one resumes from that oldest one; one that names an older event starts afresh.
TEST(KrvnEventsServe, ResumesWhileTheEventAfterTheNamedOneIsKept) {
    Served s;
    const unsigned sent = 1024 + 6; // events 7 to 1030 are kept
    ASSERT_TRUE(serve(&s, {"--count", std::to_string(sent + 1), "--timeout", "60"}));
    for (unsigned i = 0; i < sent; i++) {
        send(s, make_event(EVENT_VENUE, 2, text_bytes("v" + std::to_string(i + 1))));
        if (i % 50 == 49 || i + 1 == sent) { // paced, so that the socket keeps everything
            ASSERT_TRUE(eventually(
                [&] { return numberIn(stateOf(s.http), "event_id") == (long)i + 1; }, 10));
        }
    }
    StreamReader oldest, gone, inside;
    streamOpen(&oldest, s.http, "/events", {{"Last-Event-ID", "6"}});
    streamOpen(&gone, s.http, "/events", {{"Last-Event-ID", "5"}});
    streamOpen(&inside, s.http, "/events", {{"Last-Event-ID", "1000"}});
    for (StreamReader* r : {&oldest, &gone, &inside})
        ASSERT_TRUE(streamStarted(r));
    send(s, make_event(EVENT_VENUE, 2, text_bytes("last")));
    EXPECT_EQ(tool_finish(&s.run, 15), 0) << slurp(s.run.err_path);
    for (StreamReader* r : {&oldest, &gone, &inside})
        ASSERT_TRUE(streamJoin(r, 15));
    auto ids = [](StreamReader* r) {
        std::vector<unsigned> v;
        for (const Message& m : messages(streamText(r)))
            v.push_back((unsigned)atoi(m.id.c_str()));
        return v;
    };
    auto from = [](unsigned first, unsigned last) {
        std::vector<unsigned> v;
        for (unsigned id = first; id <= last; id++)
            v.push_back(id);
        return v;
    };
    EXPECT_EQ(ids(&oldest), from(7, sent + 1));
    EXPECT_EQ(ids(&gone), from(sent + 1, sent + 1));
    EXPECT_EQ(ids(&inside), from(1001, sent + 1));
}

// A raw connection to the server, for clients that misbehave.
int connectRaw(int port, int receive_buffer) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((u16)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (const sockaddr*)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    std::string request =
        "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    if (write(fd, request.data(), request.size()) != (ssize_t)request.size()) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads until `what` has come (false after `seconds`).
bool readUntil(int fd, const char* what, double seconds) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (got.find(what) == std::string::npos) {
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                       end - std::chrono::steady_clock::now())
                       .count();
        pollfd p = {fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0)
            return false;
        char buffer[4096];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        got.append(buffer, (size_t)n);
    }
    return true;
}

TEST(KrvnEventsServe, ClientsThatGoAwayOrStopReadingHoldNothingUp) {
    Served s;
    ASSERT_TRUE(serve(&s, {"--timeout", "120"}));
    // More clients than the server keeps streams open for, one after the other, each
    // gone once its stream started: each one's place is given back.
    for (int i = 0; i < 40; i++) {
        SCOPED_TRACE(i);
        int fd = connectRaw(s.http, 0);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(readUntil(fd, ": krvn-events\n", 10));
        close(fd);
    }
    EXPECT_TRUE(eventually([&] { return numberIn(stateOf(s.http), "clients") == 0; }, 10))
        << stateOf(s.http);

    // A client that stops reading, with a small receive buffer, beside one that reads.
    int stalled = connectRaw(s.http, 2048);
    ASSERT_GE(stalled, 0);
    ASSERT_TRUE(readUntil(stalled, ": krvn-events\n", 10));
    StreamReader reader;
    streamOpen(&reader, s.http, "/events");
    ASSERT_TRUE(streamStarted(&reader));
    const unsigned total = 1000; // about 340 KiB of stream for each client
    for (unsigned i = 0; i < total; i++) {
        std::vector<u8> text(255, 'a' + i % 26);
        send(s, make_event(EVENT_PRESENCE, 2, text));
        if (i % 50 == 49) { // paced, so that the receiving socket keeps everything
            ASSERT_TRUE(eventually(
                [&] { return numberIn(stateOf(s.http), "event_id") == (long)i + 1; }, 10));
        }
    }
    // The reader has them all, in order, and the page still answers at once.
    ASSERT_TRUE(eventually([&] { return messages(streamText(&reader)).size() == total; }, 20));
    std::vector<Message> got = messages(streamText(&reader));
    for (unsigned i = 0; i < total; i++)
        ASSERT_EQ(got[i].id, std::to_string(i + 1));
    auto asked = std::chrono::steady_clock::now();
    httplib::Result page = get(s.http, "/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
    // The client that does not read is given up after the write timeout.
    EXPECT_TRUE(eventually([&] { return numberIn(stateOf(s.http), "clients") == 1; }, 15))
        << stateOf(s.http);
    close(stalled);
    tool_kill(&s.run);
    streamJoin(&reader, 15);
}

// A figure of the process's /proc status ("VmRSS:", "VmHWM:" in KiB, "Threads:"), -1
// when there is none.
long procStatus(pid_t pid, const char* key) {
    std::string text = slurp("/proc/" + std::to_string(pid) + "/status");
    size_t at = text.find(std::string("\n") + key);
    return at == std::string::npos ? -1 : atol(text.c_str() + at + 1 + strlen(key));
}

std::string stateRequest(int port, const std::string& host) {
    return "GET /state HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
}

// A thousand connections from one address that send nothing, or a request head a byte
// at a time, cost no thread: /state still answers within a second, to a client of the
// same address and of another, and the server keeps its number of threads.
TEST(KrvnEventsServe, IdleAndSlowClientsLeaveOthersServed) {
    Served s;
    ASSERT_TRUE(serve(&s, {"--timeout", "120"}));
    long threads = procStatus(s.run.pid, "Threads:");
    ASSERT_GT(threads, 0);
    const std::string host = "127.0.0.1:" + std::to_string(s.http);
    const std::string head = "GET /state HTTP/1.1\r\nHost: " + host + "\r\nX-Slow: ";
    for (bool slow : {false, true}) {
        SCOPED_TRACE(slow ? "slow headers" : "idle");
        std::vector<int> held;
        for (int i = 0; i < 1000; i++) {
            int fd = tcp_connect_from("127.0.0.1", s.http);
            ASSERT_GE(fd, 0) << i;
            held.push_back(fd);
        }
        for (int round = 0; round < 6; round++) {
            SCOPED_TRACE(round);
            if (slow) { // the next byte of every head
                for (int fd : held)
                    ::send(fd, head.data() + round, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            const char* from = round % 2 ? "127.0.0.2" : "127.0.0.1";
            auto asked = std::chrono::steady_clock::now();
            std::string answer = http_raw_request(s.http, stateRequest(s.http, host), from);
            auto took = std::chrono::steady_clock::now() - asked;
            EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << from << ": " << answer;
            EXPECT_LT(took, std::chrono::seconds(1)) << from;
            usleep(300000);
        }
        EXPECT_EQ(procStatus(s.run.pid, "Threads:"), threads);
        for (int fd : held)
            close(fd);
    }
    tool_kill(&s.run);
}

// Requests of millions of header lines are cut off at the head's bound: the server's
// memory stays where it was.
TEST(KrvnEventsServe, HeaderFloodKeepsMemoryBounded) {
    Served s;
    ASSERT_TRUE(serve(&s, {"--timeout", "120"}));
    const std::string host = "127.0.0.1:" + std::to_string(s.http);
    ASSERT_NE(stateOf(s.http), "");
    long before = procStatus(s.run.pid, "VmRSS:");
    ASSERT_GT(before, 0);
    std::string lines;
    for (int i = 0; i < 10000; i++)
        lines += "X-A: b\r\n";
    std::vector<std::thread> floods;
    for (int i = 0; i < 8; i++) {
        floods.emplace_back([&] {
            int fd = tcp_connect_from("127.0.0.1", s.http);
            if (fd < 0)
                return;
            // 500,000 lines, or as many as the server takes before it ends the request.
            bool sent = tcp_send_all(fd, "GET /state HTTP/1.1\r\nHost: " + host + "\r\n");
            for (int k = 0; sent && k < 50; k++)
                sent = tcp_send_all(fd, lines);
            if (sent)
                tcp_send_all(fd, "\r\n");
            tcp_read_all(fd, 10);
            close(fd);
        });
    }
    for (std::thread& t : floods)
        t.join();
    long peak = procStatus(s.run.pid, "VmHWM:");
    EXPECT_LT(peak - before, 8 * 1024) << before << " KiB before, " << peak << " KiB at the peak";
    EXPECT_EQ(stateOf(s.http).empty(), false);
    tool_kill(&s.run);
}

// What the gate answers by itself, and what it lets through, as raw requests.
TEST(KrvnEventsServe, RequestsRefusedOrServed) {
    Served s;
    ASSERT_TRUE(serve(&s, {"--timeout", "120"}));
    const std::string port = std::to_string(s.http);
    const std::string host = "127.0.0.1:" + port;
    auto get = [&](const std::string& path, const std::string& headers) {
        return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + headers +
               "Connection: close\r\n\r\n";
    };
    std::string many_ranges = "Range: bytes=0-";
    for (int i = 0; i < 1000; i++)
        many_ranges += ",0-";
    std::string many_lines;
    for (int i = 0; i < 101; i++)
        many_lines += "X-" + std::to_string(i) + ": y\r\n";
    struct Case {
        const char* what;
        std::string request;
        const char* status; // the answer's first line
        const char* also;   // in the answer too, or nullptr
    };
    const Case cases[] = {
        {"Host 127.0.0.1 with the port", stateRequest(s.http, host), "200 OK", "\"playing\""},
        {"Host localhost", stateRequest(s.http, "localhost:" + port), "200 OK", nullptr},
        {"Host in capitals", stateRequest(s.http, "LOCALHOST:" + port), "200 OK", nullptr},
        // A page of another site whose name was pointed at 127.0.0.1 (DNS rebinding).
        {"Host of another name", stateRequest(s.http, "evil.test:" + port),
         "421 Misdirected Request", "answers only to its own address"},
        {"Host without the port", stateRequest(s.http, "127.0.0.1"), "421 Misdirected Request",
         nullptr},
        {"Host of another port", stateRequest(s.http, "127.0.0.1:1"), "421 Misdirected Request",
         nullptr},
        {"no Host", "GET /state HTTP/1.0\r\n\r\n", "421 Misdirected Request", nullptr},
        {"two Hosts", "GET /state HTTP/1.1\r\nHost: " + host + "\r\nHost: evil.test\r\n\r\n",
         "421 Misdirected Request", nullptr},
        {"HEAD", "HEAD /state HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n",
         "200 OK", "Content-Type: application/json"},
        {"POST", "POST /state HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 0\r\n\r\n",
         "405 Method Not Allowed", "Allow: GET, HEAD\r\n"},
        {"PUT", "PUT / HTTP/1.1\r\nHost: " + host + "\r\n\r\n", "405 Method Not Allowed",
         "Allow: GET, HEAD\r\n"},
        {"OPTIONS", "OPTIONS * HTTP/1.1\r\nHost: " + host + "\r\n\r\n", "405 Method Not Allowed",
         "Allow: GET, HEAD\r\n"},
        {"a method no one knows", "BREW /events HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
         "405 Method Not Allowed", "Allow: GET, HEAD\r\n"},
        {"not HTTP", "HELLO\r\n\r\n", "400 Bad Request", nullptr},
        {"HTTP/2 request line", "GET / HTTP/2.0\r\nHost: " + host + "\r\n\r\n", "400 Bad Request",
         nullptr},
        {"a lone LF in a header", get("/state", "X-A: b\nHost: evil.test\r\n"), "400 Bad Request",
         nullptr},
        {"URL of 9000 bytes", get("/" + std::string(9000, 'a'), ""), "414 URI Too Long", nullptr},
        {"101 header lines", get("/state", many_lines), "431 Request Header Fields Too Large",
         nullptr},
        {"a header line of 9 KiB", get("/state", "X-A: " + std::string(9 * 1024, 'b') + "\r\n"),
         "431 Request Header Fields Too Large", nullptr},
        {"17 KiB of headers", get("/state", "X-A: " + std::string(17 * 1024, 'b') + "\r\n"),
         "431 Request Header Fields Too Large", nullptr},
        {"a body", get("/state", "Content-Length: 5\r\n") + "hello", "413 Content Too Large",
         nullptr},
        {"a chunked body",
         get("/state", "Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\n0\r\n\r\n",
         "413 Content Too Large", nullptr},
        // Ranges are not served: many of them get the page once, not a thousand times.
        {"1001 ranges", get("/", many_ranges + "\r\n"), "200 OK", "Content-Length: "},
        {"path with ..", get("/../state", ""), "404 Not Found", nullptr},
        {"path with %2e%2e", get("/%2e%2e/state", ""), "404 Not Found", nullptr},
        {"path with ..%2f", get("/state/..%2f..%2fetc%2fpasswd", ""), "404 Not Found", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string answer = http_raw_request(s.http, c.request);
        EXPECT_EQ(answer.substr(0, answer.find("\r\n")), std::string("HTTP/1.1 ") + c.status)
            << answer.substr(0, 300);
        if (c.also) {
            EXPECT_NE(answer.find(c.also), std::string::npos) << answer.substr(0, 300);
        }
        EXPECT_EQ(answer.find("root:"), std::string::npos);
    }
    // HEAD answers no body; the page under a thousand ranges is the page, once.
    auto requestOf = [&](const char* what) {
        for (const Case& c : cases) {
            if (!strcmp(c.what, what))
                return c.request;
        }
        return std::string();
    };
    std::string head = http_raw_request(s.http, requestOf("HEAD"));
    EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "");
    std::string page = http_raw_request(s.http, get("/", ""));
    std::string ranged = http_raw_request(s.http, requestOf("1001 ranges"));
    EXPECT_EQ(ranged.substr(ranged.find("\r\n\r\n")), page.substr(page.find("\r\n\r\n")));
    tool_kill(&s.run);
}

// The limits that held before: 500 requests at once are all answered; 32 streams are
// served at once and one more is refused.
TEST(KrvnEventsServe, ManyClientsAtOnce) {
    Served s;
    ASSERT_TRUE(serve(&s, {"--timeout", "120"}));
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 500; i++) {
        clients.emplace_back([&] {
            httplib::Result r = get(s.http, "/state");
            if (r && r->status == 200 && r->body.find("\"playing\"") != std::string::npos)
                answered++;
        });
    }
    for (std::thread& t : clients)
        t.join();
    EXPECT_EQ(answered.load(), 500);

    std::vector<int> streams;
    for (int i = 0; i < 32; i++) {
        int fd = connectRaw(s.http, 0);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(readUntil(fd, ": krvn-events\n", 10)) << i;
        streams.push_back(fd);
    }
    httplib::Result refused = get(s.http, "/events");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(numberIn(stateOf(s.http), "clients"), 32);
    for (int fd : streams)
        close(fd);
    tool_kill(&s.run);
}

// A flood of datagrams, good and malformed, leaves the memory small.
TEST(KrvnEventsServe, DatagramFloodKeepsMemorySmall) {
    Served s;
    ASSERT_TRUE(serve(&s, {"--timeout", "120"}));
    StreamReader reader;
    streamOpen(&reader, s.http, "/events");
    ASSERT_TRUE(streamStarted(&reader));
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(s.udp);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<u8> good = make_event(EVENT_PRESENCE, 2, std::vector<u8>(255, 'p'));
    std::vector<u8> bad = resized(good, 2000);
    for (int i = 0; i < 200000; i++) {
        const std::vector<u8>& d = i % 2 ? bad : good;
        sendto(fd, d.data(), d.size(), 0, (const sockaddr*)&a, sizeof a);
        if (i % 1000 == 999)
            usleep(1000);
    }
    close(fd);
    ASSERT_NE(stateOf(s.http), "");
    long peak = procStatus(s.run.pid, "VmHWM:");
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, 13 * 1024) << peak << " KiB";
    tool_kill(&s.run);
    streamJoin(&reader, 15);
}

// SIGINT and SIGTERM end the server in order: every stream gets the events taken in
// before the signal and its end, the listener closes, and the exit status is 0.
TEST(KrvnEventsServe, SignalsEndItInOrder) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        Served s;
        ASSERT_TRUE(serve(&s, {"--timeout", "120"}));
        StreamReader a, b;
        streamOpen(&a, s.http, "/events");
        streamOpen(&b, s.http, "/state/stream");
        ASSERT_TRUE(streamStarted(&a));
        ASSERT_TRUE(streamStarted(&b));
        for (const std::vector<u8>& d : songStart())
            send(s, d);
        ASSERT_TRUE(eventually([&] { return numberIn(stateOf(s.http), "event_id") == 5; }, 10));
        ASSERT_EQ(kill(s.run.pid, sig), 0);
        EXPECT_EQ(tool_finish(&s.run, 10), 0) << slurp(s.run.err_path);
        ASSERT_TRUE(streamJoin(&a, 5));
        ASSERT_TRUE(streamJoin(&b, 5));
        EXPECT_EQ(dataOf(messages(streamText(&a))), text_lines(slurp(s.run.out_path)));
        std::vector<std::string> states = dataOf(messages(streamText(&b)));
        ASSERT_FALSE(states.empty());
        EXPECT_EQ(numberIn(states.back(), "event_id"), 5);
        EXPECT_EQ(tcp_connect_from("127.0.0.1", s.http), -1); // nothing listens any more
    }
}

// 32 streams at once, of either kind: the 33rd is refused with 503 while the page and the
// state still answer, and takes the place of one that goes away.
TEST(KrvnEventsServe, AtMost32StreamsAtOnce) {
    Served s;
    ASSERT_TRUE(serve(&s, {"--timeout", "120"}));
    std::vector<int> open;
    for (int i = 0; i < 31; i++) {
        SCOPED_TRACE(i);
        int fd = connectRaw(s.http, 0);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(readUntil(fd, ": krvn-events\n", 10));
        open.push_back(fd);
    }
    StreamReader state;
    streamOpen(&state, s.http, "/state/stream");
    ASSERT_TRUE(streamStarted(&state));
    EXPECT_EQ(numberIn(stateOf(s.http), "clients"), 32) << stateOf(s.http);
    for (const char* path : {"/events", "/state/stream"}) {
        SCOPED_TRACE(path);
        httplib::Result r = get(s.http, path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 503);
        EXPECT_EQ(r->body, "krvn-events: too many streams open\n");
    }
    httplib::Result page = get(s.http, "/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    close(open.back());
    open.pop_back();
    int again = connectRaw(s.http, 0);
    ASSERT_GE(again, 0);
    EXPECT_TRUE(readUntil(again, ": krvn-events\n", 10)) << "the freed place was not given";
    open.push_back(again);
    EXPECT_EQ(numberIn(stateOf(s.http), "clients"), 32) << stateOf(s.http);
    for (int fd : open)
        close(fd);
    tool_kill(&s.run);
    streamJoin(&state, 15);
}

TEST(KrvnEventsServe, CommandLine) {
    struct Case {
        std::vector<std::string> args;
        const char* error;
    };
    const char* bad =
        ": not HOST:PORT (a name, an IPv4 address or an [IPv6] address; a port from 0 to 65535)\n";
    const Case cases[] = {
        {{"--serve", "::1:8080"}, "::1:8080"}, // an IPv6 address needs its brackets
        {{"--serve", "[::1"}, "[::1"},
        {{"--serve", "[::1]8080"}, "[::1]8080"},
        {{"--serve", "local/host:8080"}, "local/host:8080"},
        {{"--serve", "127.0.0.1:65536"}, "127.0.0.1:65536"},
        {{"--serve", "127.0.0.1:"}, "127.0.0.1:"},
        {{"--serve", "127.0.0.1:x"}, "127.0.0.1:x"},
        {{"--serve", "8080"}, "8080"}, // a port alone is written :8080
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        std::vector<std::string> args = {tool(), "--bind", "127.0.0.1", "--port",
                                         std::to_string(loopback_free_port())};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolRun r = tool_start(args, makeScratchDir());
        EXPECT_EQ(tool_finish(&r, 10), 1);
        EXPECT_EQ(slurp(r.err_path), std::string("krvn-events: ") + c.error + bad);
    }

    // A port that is taken is an error, not a hang.
    int taken = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    ASSERT_EQ(bind(taken, (const sockaddr*)&a, sizeof a), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    ASSERT_EQ(getsockname(taken, (sockaddr*)&a, &size), 0);
    std::string port = std::to_string(ntohs(a.sin_port));
    ToolRun busy = tool_start({tool(), "--bind", "127.0.0.1", "--port",
                               std::to_string(loopback_free_port()), "--serve", ":" + port},
                              makeScratchDir());
    EXPECT_EQ(tool_finish(&busy, 10), 1);
    EXPECT_EQ(slurp(busy.err_path),
              "krvn-events: serve 127.0.0.1:" + port + ": Address already in use\n");
    close(taken);
    // So is the port of another krvn-events: the two do not share it.
    Served first;
    ASSERT_TRUE(serve(&first, {"--timeout", "30"}));
    port = std::to_string(first.http);
    ToolRun second = tool_start({tool(), "--bind", "127.0.0.1", "--port",
                                 std::to_string(loopback_free_port()), "--serve", ":" + port},
                                makeScratchDir());
    EXPECT_EQ(tool_finish(&second, 10), 1);
    EXPECT_EQ(slurp(second.err_path),
              "krvn-events: serve 127.0.0.1:" + port + ": Address already in use\n");
    tool_kill(&first.run);

    // The address defaults to loopback; --serve is followed by the next option at once.
    ToolRun quiet =
        tool_start({tool(), "--bind", "127.0.0.1", "--port", std::to_string(loopback_free_port()),
                    "--serve", ":0", "--timeout", "0.3"},
                   makeScratchDir());
    EXPECT_EQ(tool_finish(&quiet, 10), 0);
    EXPECT_EQ(slurp(quiet.err_path).rfind("krvn-events: serving http://127.0.0.1:", 0), 0u)
        << slurp(quiet.err_path);

    // Names and IPv6: localhost is served on its IPv4 address; [::1] where this machine
    // has IPv6, otherwise refused saying so.
    int v6 = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 loop6 = {};
    loop6.sin6_family = AF_INET6;
    loop6.sin6_addr = in6addr_loopback;
    bool has_v6 = v6 >= 0 && bind(v6, (const sockaddr*)&loop6, sizeof loop6) == 0;
    if (v6 >= 0)
        close(v6);
    struct Named {
        const char* serve;
        const char* url; // what it says it serves
        const char* host;
    };
    for (const Named& n : {Named{"localhost:0", "http://127.0.0.1:", "localhost"},
                           Named{"[::1]:0", "http://[::1]:", "[::1]"}}) {
        SCOPED_TRACE(n.serve);
        ToolRun named = tool_start({tool(), "--bind", "127.0.0.1", "--port",
                                    std::to_string(loopback_free_port()), "--serve", n.serve,
                                    "--timeout", "30"},
                                   makeScratchDir());
        if (!has_v6 && n.host[0] == '[') {
            EXPECT_EQ(tool_finish(&named, 10), 1);
            EXPECT_EQ(slurp(named.err_path),
                      "krvn-events: serve [::1]:0: IPv6 is not available on this machine\n");
            continue;
        }
        std::string err;
        ASSERT_TRUE(eventually(
            [&] {
                err = slurp(named.err_path);
                return err.find("/\n") != std::string::npos;
            },
            10));
        ASSERT_EQ(err.rfind(std::string("krvn-events: serving ") + n.url, 0), 0u) << err;
        int port = atoi(err.c_str() + strlen("krvn-events: serving ") + strlen(n.url));
        httplib::Client c(n.host[0] == '[' ? "::1" : "127.0.0.1", port);
        c.set_connection_timeout(5);
        httplib::Result r =
            c.Get("/state", {{"Host", std::string(n.host) + ":" + std::to_string(port)}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        tool_kill(&named);
    }

    ToolRun help = tool_start({tool(), "--help"}, makeScratchDir());
    EXPECT_EQ(tool_finish(&help, 10), 0);
    EXPECT_NE(slurp(help.out_path).find("--serve [HOST:PORT]"), std::string::npos);
}

// Debian's chromium, headless, with a profile of its own.
std::vector<std::string> chromium(const std::string& profile,
                                  const std::vector<std::string>& more) {
    std::vector<std::string> args = {"/usr/bin/chromium",
                                     "--headless",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + profile};
    if (geteuid() == 0) // the browser refuses its sandbox to root
        args.push_back("--no-sandbox");
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

TEST(KrvnEventsServe, BrowserShowsASongStartLive) {
    ASSERT_EQ(access("/usr/bin/chromium", X_OK), 0) << "chromium is missing (scripts/deps.sh)";
    // Five events: the song start. The program ends after them, and with it the page's
    // stream, so the browser's clock runs out and it prints the page as it is then.
    Served s;
    ASSERT_TRUE(serve(&s, {"--count", "5", "--timeout", "90"}));
    std::string url = "http://127.0.0.1:" + std::to_string(s.http) + "/";
    httplib::Result served = get(s.http, "/");
    ASSERT_TRUE(served);
    EXPECT_EQ(served->body.find("Korvane Test Song"), std::string::npos);
    EXPECT_NE(served->body.find("Waiting for a song"), std::string::npos);

    std::string dir = s.run.dir;
    ToolRun browser = tool_start(
        chromium(dir + "/profile", {"--virtual-time-budget=3000", "--dump-dom", url}), dir);
    // The page is loaded and follows the state once its stream is open.
    bool connected = eventually([&] { return numberIn(stateOf(s.http), "clients") == 1; }, 60);
    if (!connected)
        tool_kill(&browser);
    ASSERT_TRUE(connected) << slurp(browser.err_path);
    auto sent = std::chrono::steady_clock::now();
    for (const std::vector<u8>& d : songStart())
        send(s, d);
    EXPECT_EQ(tool_finish(&s.run, 15), 0) << slurp(s.run.err_path);
    EXPECT_EQ(tool_finish(&browser, 45), 0) << slurp(browser.err_path);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(45));
    std::filesystem::remove_all(dir + "/profile");
    std::string dom = slurp(browser.out_path);
    for (const char* shown : {
             "<p id=\"status\" class=\"f playing\">Playing</p>",
             "<h1 id=\"field_a\" class=\"f\">Korvane Test Song</h1>",
             "<p id=\"field_b\" class=\"f\">The Doubles</p>",
             "<span id=\"shortname\" class=\"f half\">krvnsong</span>",
             "<li class=\"row present\"><span class=\"label\">Slot 1</span><span id=\"slot0\" "
             "class=\"f\">Vocals&nbsp;\xC2\xB7 Easy</span></li>",
             "<li class=\"row present\"><span class=\"label\">Slot 2</span><span id=\"slot1\" "
             "class=\"f\">Bass&nbsp;\xC2\xB7 Medium</span></li>",
             "<li class=\"row empty\"><span class=\"label\">Slot 3</span><span id=\"slot2\" "
             "class=\"f\">empty</span></li>",
             "<li class=\"row present\"><span class=\"label\">Slot 4</span><span id=\"slot3\" "
             "class=\"f\">?&nbsp;\xC2\xB7 Expert</span></li>",
         })
        EXPECT_NE(dom.find(shown), std::string::npos) << shown << "\nin " << dom;
}

// The ids of the page's fields, in the order the page shows them.
const char* const PAGE_FIELDS[] = {"status", "field_a",  "field_b", "shortname",
                                   "venue",  "slot0",    "slot1",   "slot2",
                                   "slot3",  "presence", "version", "platform"};

// Added to the page by measuredPage: for every field, whether it is shown and wholly
// inside a 660x310 browser source, whether its text is cut and how, and the text itself;
// then the page's title and its number of elements. Each text is URI-encoded, so the
// dumped DOM carries it unchanged.
const char MEASURE_SCRIPT[] =
    "<script>\n"
    "setTimeout(function () {\n"
    "  var out = [], ids = FIELDS;\n"
    "  ids.forEach(function (id) {\n"
    "    var e = document.getElementById(id), r = e.getBoundingClientRect();\n"
    "    var where = !(r.width > 0 && r.height > 0) ? 'hidden' : r.left >= 0 && r.top >= 0 &&\n"
    "        r.right <= 660 && r.bottom <= 310 ? 'inside' :\n"
    "        'outside ' + [r.left, r.top, r.right, r.bottom].join(',');\n"
    "    var cut = e.scrollWidth > e.clientWidth ? getComputedStyle(e).textOverflow : 'whole';\n"
    "    out.push(id + ' ' + where + ' ' + cut + ' ' + encodeURIComponent(e.textContent));\n"
    "  });\n"
    "  out.push('title ' + encodeURIComponent(document.title));\n"
    "  out.push('elements ' + document.getElementsByTagName('*').length);\n"
    "  out.push('width ' + innerWidth);\n"
    "  var p = document.createElement('pre');\n"
    "  p.id = 'measured';\n"
    "  p.textContent = '\\n' + out.join('\\n') + '\\n';\n"
    "  document.body.appendChild(p);\n"
    "}, 1000);\n"
    "</script>\n";

std::string uriDecoded(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += (char)strtol(text.substr(i + 1, 2).c_str(), nullptr, 16);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

struct FieldView {
    std::string where; // hidden, inside, outside L,T,R,B
    std::string cut;   // whole, or the text-overflow of a text that does not fit
    std::string text;
};

struct PageView {
    std::map<std::string, FieldView> fields;
    std::string title;
    long elements = -1;
    std::string width; // of the viewport: the page's layout depends on it alone
};

// The page of a running krvn-events as chromium lays it out in a 660x310 browser
// source, with its script run on the state it then has. A server of the test hands
// chromium the page with MEASURE_SCRIPT added (so the two share an origin) and the
// state stream as one message of the server's current state.
PageView measuredPage(int http, const std::string& dir) {
    httplib::Server relay;
    std::string measure = MEASURE_SCRIPT;
    std::string fields = "[";
    for (const char* f : PAGE_FIELDS)
        fields += std::string(fields.size() > 1 ? "," : "") + "'" + f + "'";
    measure.replace(measure.find("FIELDS"), 6, fields + "]");
    relay.Get("/", [&](const httplib::Request&, httplib::Response& res) {
        httplib::Result page = get(http, "/");
        std::string body = page ? page->body : "";
        size_t end = body.rfind("</body>");
        if (end != std::string::npos)
            body.insert(end, measure);
        res.set_content(body, "text/html; charset=utf-8");
    });
    relay.Get("/state/stream", [&](const httplib::Request&, httplib::Response& res) {
        std::string state = stateOf(http);
        res.set_content("retry: 60000\ndata: " + state.substr(0, state.size() - 1) + "\n\n",
                        "text/event-stream");
    });
    int port = relay.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { relay.listen_after_bind(); });
    ToolRun browser =
        tool_start(chromium(dir + "/profile", {"--hide-scrollbars", "--window-size=660,310",
                                               "--virtual-time-budget=3000", "--dump-dom",
                                               "http://127.0.0.1:" + std::to_string(port) + "/"}),
                   dir);
    EXPECT_EQ(tool_finish(&browser, 60), 0) << slurp(browser.err_path);
    relay.stop();
    serving.join();
    std::filesystem::remove_all(dir + "/profile");
    PageView v;
    std::string dom = slurp(browser.out_path);
    size_t at = dom.find("<pre id=\"measured\">");
    EXPECT_NE(at, std::string::npos) << dom;
    if (at == std::string::npos)
        return v;
    for (const std::string& line : text_lines(dom.substr(at, dom.find("</pre>", at) - at))) {
        std::vector<std::string> w;
        for (size_t k = 0, next; k <= line.size(); k = next + 1) {
            next = line.find(' ', k);
            if (next == std::string::npos)
                next = line.size();
            w.push_back(line.substr(k, next - k));
        }
        if (w[0] == "title")
            v.title = uriDecoded(w[1]);
        else if (w[0] == "elements")
            v.elements = atol(w[1].c_str());
        else if (w[0] == "width")
            v.width = w[1];
        else if (w.size() >= 4 && w[1] == "outside")
            v.fields[w[0]] = {w[1] + " " + w[2], w[3], uriDecoded(w.size() > 4 ? w[4] : "")};
        else if (w.size() >= 4)
            v.fields[w[0]] = {w[1], w[2], uriDecoded(w[3])};
    }
    return v;
}

// A picture of the real page as the browser source shows it, kept in the build folder
// for people to look at (docs/ holds copies).
void screenshot(int http, const std::string& dir, const std::string& name) {
    std::string shot = std::string(KRVN_TEST_BINARY_DIR) + "/" + name;
    unlink(shot.c_str());
    ToolRun browser = tool_start(
        chromium(dir + "/profile", {"--hide-scrollbars", "--window-size=660,310",
                                    "--default-background-color=00000000", "--screenshot=" + shot,
                                    "http://127.0.0.1:" + std::to_string(http) + "/"}),
        dir);
    EXPECT_EQ(tool_finish(&browser, 60), 0) << slurp(browser.err_path);
    std::filesystem::remove_all(dir + "/profile");
    std::string png = slurp(shot);
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    auto word = [&](size_t at) {
        return (u32)(u8)png[at] << 24 | (u32)(u8)png[at + 1] << 16 | (u32)(u8)png[at + 2] << 8 |
               (u8)png[at + 3];
    };
    EXPECT_EQ(word(16), 660u); // the header chunk's width and height
    EXPECT_EQ(word(20), 310u);
}

std::string dots(const char* instrument, const char* difficulty) {
    return std::string(instrument) + "\xC2\xA0\xC2\xB7 " + difficulty;
}

// The page in a 660x310 browser source, in each state: nothing known yet is one short
// line; a song being played with every text at its longest still shows every field,
// long texts cut with an ellipsis; a song that ended says so with the song, the game's
// presence text apart under its label.
TEST(KrvnEventsServe, PageFitsTheBrowserSourceInEveryState) {
    ASSERT_EQ(access("/usr/bin/chromium", X_OK), 0) << "chromium is missing (scripts/deps.sh)";
    const std::string longest(255, 'W');
    std::string title;
    while (title.size() < 255)
        title += "Title ";
    title.resize(255);
    struct State {
        const char* what;
        const char* picture;
        std::vector<std::vector<u8>> events;
        std::map<std::string, std::string> texts; // fields shown, with their texts
    };
    std::vector<std::vector<u8>> played = songStart();
    played.insert(played.begin(), make_event(EVENT_VERSION, 2, {'0', '.', '7', 0}));
    played.push_back(make_event(EVENT_VENUE, 2, text_bytes("arena")));
    played.push_back(make_event(EVENT_PRESENCE, 2, text_bytes("Playing krvnsong")));
    std::vector<std::vector<u8>> ended = played;
    ended.push_back(make_event(EVENT_GAME_STATE, 2, {0}));
    const State states[] = {
        {"waiting",
         "krvn-events-page-waiting.png",
         {make_event(EVENT_VERSION, 2, {'0', '.', '7', 0}),
          make_event(EVENT_PRESENCE, 2, text_bytes("In the menus"))},
         {{"status", "Waiting for a song"}}},
        {"playing",
         "krvn-events-page.png",
         played,
         {{"status", "Playing"},
          {"field_a", "Korvane Test Song"},
          {"field_b", "The Doubles"},
          {"shortname", "krvnsong"},
          {"venue", "arena"},
          {"slot0", dots("Vocals", "Easy")},
          {"slot1", dots("Bass", "Medium")},
          {"slot2", "empty"},
          {"slot3", dots("?", "Expert")},
          {"presence", "Playing krvnsong"},
          {"version", "0.7"},
          {"platform", "console"}}},
        {"every text at its longest",
         "krvn-events-page-longest.png",
         {make_event(EVENT_VERSION, 2, resized({}, 255)),
          make_event(EVENT_SONG_SHORTNAME, 2, text_bytes(longest)),
          make_event(EVENT_SONG_FIELD_A, 2, text_bytes(title)),
          make_event(EVENT_SONG_FIELD_B, 2, text_bytes(longest)),
          make_event(EVENT_BAND_SLOTS, 2, {1, 1, 1, 1, 3, 3, 9, 255, 6, 8, 5, 255}),
          make_event(EVENT_GAME_STATE, 2, {1}), make_event(EVENT_VENUE, 2, text_bytes(longest)),
          make_event(EVENT_PRESENCE, 2, text_bytes(longest))},
         {{"status", "Playing"},
          {"field_a", title},
          {"field_b", longest},
          {"shortname", longest},
          {"venue", longest},
          {"slot0", dots("Pro Guitar", "Expert")},
          {"slot1", dots("Pro Bass", "Expert")},
          {"slot2", dots("Pro Keys", "?")},
          {"slot3", dots("?", "?")},
          {"presence", longest},
          {"version", std::string(255, 'x')},
          {"platform", "console"}}},
        {"ended",
         "krvn-events-page-ended.png",
         ended,
         {{"status", "Song ended"},
          {"field_a", "Korvane Test Song"},
          {"field_b", "The Doubles"},
          {"shortname", "krvnsong"},
          {"venue", "arena"},
          {"presence", "Playing krvnsong"},
          {"version", "0.7"},
          {"platform", "console"}}},
    };
    for (const State& st : states) {
        SCOPED_TRACE(st.what);
        Served s;
        ASSERT_TRUE(serve(&s, {"--timeout", "120"}));
        for (const std::vector<u8>& d : st.events)
            send(s, d);
        ASSERT_TRUE(eventually(
            [&] { return numberIn(stateOf(s.http), "event_id") == (long)st.events.size(); }, 10));
        PageView v = measuredPage(s.http, s.run.dir);
        EXPECT_EQ(v.width, "660");
        for (const char* id : PAGE_FIELDS) {
            SCOPED_TRACE(id);
            const FieldView& f = v.fields[id];
            auto shown = st.texts.find(id);
            if (shown == st.texts.end()) {
                EXPECT_EQ(f.where, "hidden");
                continue;
            }
            EXPECT_EQ(f.where, "inside");
            EXPECT_EQ(f.text, shown->second);
            // A text that does not fit is cut with an ellipsis on its line.
            EXPECT_EQ(f.cut, shown->second.size() > 100 ? "ellipsis" : "whole");
        }
        screenshot(s.http, s.run.dir, st.picture);
        tool_kill(&s.run);
    }
}

// Texts that look like markup or script, in every text field the page shows, are shown
// as the texts they are: nothing of them runs or becomes an element.
TEST(KrvnEventsServe, InjectedTextsShowAsText) {
    ASSERT_EQ(access("/usr/bin/chromium", X_OK), 0) << "chromium is missing (scripts/deps.sh)";
    const std::vector<std::string> payloads = {
        "<script>document.title='injected'</script>",
        "<img src=x onerror=\"document.title='injected'\">",
        "\"><svg onload=document.title='injected'>",
        "</span></p></main><h1 id=field_a>injected</h1>",
        "'; document.title='injected'; '",
        "</script><script>document.title='injected'</script>",
        "&lt;b&gt;&amp;amp; &#60;i&#62;",
        "<!-- <style>body{display:none}</style>",
        "javascript:document.title='injected'",
        "{{constructor.constructor('document.title=1')()}} ${document.title}",
    };
    const u8 types[] = {EVENT_SONG_FIELD_A, EVENT_SONG_FIELD_B, EVENT_SONG_SHORTNAME,
                        EVENT_VENUE,        EVENT_PRESENCE,     EVENT_VERSION};
    const char* ids[] = {"field_a", "field_b", "shortname", "venue", "presence", "version"};
    // Ten rounds: in round r the field f shows payload (r + f) % 10, so each payload
    // appears once in each field. Round 10 is plain text: the page's own elements.
    std::vector<long> elements;
    for (size_t round = 0; round <= payloads.size(); round++) {
        SCOPED_TRACE(round);
        Served s;
        ASSERT_TRUE(serve(&s, {"--timeout", "120"}));
        bool plain = round == payloads.size();
        std::vector<std::string> shown;
        for (size_t f = 0; f < 6; f++) {
            shown.push_back(plain ? "plain" : payloads[(round + f) % payloads.size()]);
            std::vector<u8> text = text_bytes(shown.back());
            if (types[f] == EVENT_VERSION)
                text.push_back(0);
            send(s, make_event(types[f], 2, text));
            if (types[f] == EVENT_SONG_SHORTNAME) { // it clears the song's fields: again
                for (size_t g = 0; g < 2; g++)
                    send(s, make_event(types[g], 2, text_bytes(shown[g])));
            }
        }
        send(s, make_event(EVENT_BAND_SLOTS, 2, bandPayload()));
        send(s, make_event(EVENT_GAME_STATE, 2, {1}));
        ASSERT_TRUE(eventually([&] { return numberIn(stateOf(s.http), "event_id") == 10; }, 10));
        PageView v = measuredPage(s.http, s.run.dir);
        tool_kill(&s.run);
        EXPECT_EQ(v.title, "Korvane: now playing");
        for (size_t f = 0; f < 6; f++)
            EXPECT_EQ(v.fields[ids[f]].text, shown[f]) << ids[f];
        elements.push_back(v.elements);
    }
    // No element more or less than with plain texts.
    for (long n : elements)
        EXPECT_EQ(n, elements.back());
}

} // namespace
