// The HTTP server of `krvn-events --serve` (see event_server.h), on cpp-httplib.
#include "tools/krvn-events/event_server.h"
#include "tools/krvn-events/event_page.h"
#include "tools/krvn-events/event_state.h"
#include "tools/krvn-events/http_gate.h"

#include <httplib.h>

#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

namespace {

enum : unsigned {
    LOG_KEEP = 1024,   // events kept for streams that lag behind or resume
    MAX_STREAMS = 32,  // open streams; each holds one of the gate's workers while it lasts
    WRITE_TIMEOUT = 2, // seconds: a client that stops reading is given up after this
};
static_assert((unsigned)MAX_STREAMS < (unsigned)HTTP_WORKERS,
              "plain requests need workers beside the streams");
constexpr std::chrono::milliseconds POLL{200}; // how soon a departed client is noticed
constexpr std::chrono::seconds KEEP_ALIVE{15}; // a comment keeps idle streams open
constexpr std::chrono::seconds STOP_GRACE{3};  // streams' time to send what they hold
constexpr std::chrono::seconds SLOT_WAIT{2};   // a new stream's wait for a place

struct Entry {
    uint64_t id;
    std::string event_json;
    std::string state_json; // the state right after this event
};

enum StreamKind { STREAM_EVENTS, STREAM_STATE };

// Where one stream is: the next event it sends.
struct Cursor {
    bool started;
    bool resume; // the client named the last event it had (Last-Event-ID)
    uint64_t resume_after;
    uint64_t next;
};

// The library's request handling on the connections of the gate.
struct Handler : httplib::Server {
    // The library ends a streamed response once its own listening socket is gone. It
    // has none here (the gate listens), so it is told it has one for as long as it lives.
    Handler() { svr_sock_ = 0; }
    ~Handler() override { svr_sock_ = INVALID_SOCKET; }
    bool serveOne(httplib::Stream& stream, bool close) {
        bool closed = false;
        bool written = process_request(stream, close, closed, [](httplib::Request&) {});
        return written && !closed;
    }
};

} // namespace

struct EventServer {
    Handler http;
    HttpGate* gate = nullptr;
    std::mutex mutex;
    std::condition_variable changed;
    EventState state = event_state_initial();
    uint64_t last_id = 0; // events are numbered from 1
    std::deque<Entry> log;
    unsigned streams = 0;
    bool stopping = false;
};

namespace {

void putNumber(std::string* out, uint64_t n) {
    char tmp[32];
    snprintf(tmp, sizeof tmp, "%llu", (unsigned long long)n);
    *out += tmp;
}

// Called with the lock held: the messages from the cursor's next event on, into `out`.
// False when the stream lagged behind what is kept; it ends and the client reconnects.
bool collect(EventServer* s, Cursor* c, StreamKind kind, std::string* out) {
    if (c->next > s->last_id)
        return true;
    if (kind == STREAM_STATE) { // a newer state replaces the ones before it
        *out += "data: ";
        *out += s->log.back().state_json;
        *out += "\n\n";
        c->next = s->last_id + 1;
        return true;
    }
    uint64_t first = s->log.front().id;
    if (c->next < first)
        return false;
    for (uint64_t id = c->next; id <= s->last_id; id++) {
        *out += "id: ";
        putNumber(out, id);
        *out += "\ndata: ";
        *out += s->log[id - first].event_json;
        *out += "\n\n";
    }
    c->next = s->last_id + 1;
    return true;
}

// The body of one stream, from its first message to its end; false ends it as failed
// (the client went away, or lagged behind).
bool runStream(EventServer* s, Cursor* c, StreamKind kind, httplib::DataSink& sink) {
    std::string out;
    std::unique_lock<std::mutex> lock(s->mutex);
    if (!c->started) {
        // The stream starts now: the client gets every event from here on, or from the
        // one after the event it names, while that one is still kept.
        c->started = true;
        c->next = s->last_id + 1;
        uint64_t first = s->log.empty() ? s->last_id + 1 : s->log.front().id;
        if (kind == STREAM_EVENTS && c->resume && c->resume_after <= s->last_id &&
            c->resume_after + 1 >= first)
            c->next = c->resume_after + 1;
        out = "retry: 2000\n: krvn-events\n\n";
        if (kind == STREAM_STATE) {
            out += "data: ";
            out += event_state_json(s->state, s->last_id, s->streams);
            out += "\n\n";
        }
    }
    auto last_write = std::chrono::steady_clock::now();
    for (;;) {
        if (!collect(s, c, kind, &out))
            return false;
        bool stopping = s->stopping;
        lock.unlock();
        if (!out.empty()) {
            if (!sink.write(out.data(), out.size()))
                return false;
            out.clear();
            last_write = std::chrono::steady_clock::now();
        }
        if (stopping) {
            sink.done();
            return true;
        }
        if (!sink.is_writable())
            return false;
        if (std::chrono::steady_clock::now() - last_write >= KEEP_ALIVE)
            out = ": keep-alive\n\n";
        lock.lock();
        if (out.empty() && c->next > s->last_id && !s->stopping)
            s->changed.wait_for(lock, POLL);
    }
}

void openStream(EventServer* s, const httplib::Request& req, httplib::Response& res,
                StreamKind kind) {
    {
        // A client that went away gives its place back within one poll: a new stream
        // waits a moment for a place before it is refused.
        std::unique_lock<std::mutex> lock(s->mutex);
        s->changed.wait_for(lock, SLOT_WAIT,
                            [s] { return s->stopping || s->streams < MAX_STREAMS; });
        if (s->stopping || s->streams >= MAX_STREAMS) {
            res.status = 503;
            res.set_content("krvn-events: too many streams open\n", "text/plain; charset=utf-8");
            return;
        }
        s->streams++;
    }
    auto cursor = std::make_shared<Cursor>();
    *cursor = {};
    std::string last = req.get_header_value("Last-Event-ID");
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string::npos &&
        last.size() < 20) {
        cursor->resume = true;
        cursor->resume_after = strtoull(last.c_str(), nullptr, 10);
    }
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [s, cursor, kind](size_t, httplib::DataSink& sink) {
            return runStream(s, cursor.get(), kind, sink);
        },
        [s](bool) { // the response is gone, whether the stream ever started or not
            std::lock_guard<std::mutex> lock(s->mutex);
            s->streams--;
            s->changed.notify_all();
        });
}

void addRoutes(EventServer* s) {
    s->http.Get("/", [s](const httplib::Request&, httplib::Response& res) {
        std::string page;
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            page = event_page_html(s->state);
        }
        res.set_header("Cache-Control", "no-store");
        res.set_content(page, "text/html; charset=utf-8");
    });
    s->http.Get("/state", [s](const httplib::Request&, httplib::Response& res) {
        std::string json;
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            json = event_state_json(s->state, s->last_id, s->streams);
        }
        res.set_header("Cache-Control", "no-store");
        res.set_content(json + "\n", "application/json");
    });
    s->http.Get("/events", [s](const httplib::Request& req, httplib::Response& res) {
        openStream(s, req, res, STREAM_EVENTS);
    });
    s->http.Get("/state/stream", [s](const httplib::Request& req, httplib::Response& res) {
        openStream(s, req, res, STREAM_STATE);
    });
    s->http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty() && res.status == 404)
            res.set_content("krvn-events: no such page\n", "text/plain; charset=utf-8");
    });
}

} // namespace

EventServer* event_server_start(const char* host, unsigned port, HttpGateAddress* bound,
                                std::string* error) {
    EventServer* s = new EventServer;
    addRoutes(s);
    s->gate = http_gate_start(
        host, port, WRITE_TIMEOUT,
        [s](httplib::Stream& stream, bool close) { return s->http.serveOne(stream, close); }, bound,
        error);
    if (!s->gate) {
        delete s;
        return nullptr;
    }
    return s;
}

void event_server_publish(EventServer* s, const DecodedEvent* e) {
    char line[EVENT_LINE_MAX];
    event_format_json(e, line, sizeof line);
    std::lock_guard<std::mutex> lock(s->mutex);
    event_state_apply(&s->state, e);
    s->last_id++;
    s->log.push_back({s->last_id, line, event_state_json(s->state, s->last_id, s->streams)});
    if (s->log.size() > LOG_KEEP)
        s->log.pop_front();
    s->changed.notify_all();
}

void event_server_stop(EventServer* s) {
    {
        std::unique_lock<std::mutex> lock(s->mutex);
        s->stopping = true;
        s->changed.notify_all();
        s->changed.wait_for(lock, STOP_GRACE, [s] { return s->streams == 0; });
    }
    http_gate_stop(s->gate);
    delete s;
}
