// The "now playing" page (see event_page.h).
#include "tools/krvn-events/event_page.h"

#include <stdio.h>
#include <stdlib.h>

namespace {

// Texts come from the network: everything that means something to HTML is escaped, and
// control characters become spaces.
void putHtml(std::string* out, const std::string& text) {
    // The bytes are taken as unsigned: as signed chars, those from 0x80 up could be negative, pass
    // the test for control characters and turn UTF-8 text into spaces.
    for (unsigned char c : text) {
        switch (c) {
        case '&':
            *out += "&amp;";
            break;
        case '<':
            *out += "&lt;";
            break;
        case '>':
            *out += "&gt;";
            break;
        case '"':
            *out += "&quot;";
            break;
        case '\'':
            *out += "&#39;";
            break;
        default:
            *out += c < 0x20 || c == 0x7F ? ' ' : (char)c;
            break;
        }
    }
}

// What the page shows for a text it does not know yet; the script writes the same.
const char UNKNOWN[] = "\xE2\x80\x94"; // an em dash

// A text as the page's script shows it: what its JSON form says. So bytes that are no
// UTF-8 read as Latin-1 with and without the script alike.
std::string asJsonReads(const std::string& raw) {
    std::string json(raw.size() * 6 + 3, '\0');
    size_t n =
        event_format_json_string((const uint8_t*)raw.data(), raw.size(), json.data(), json.size());
    std::string out;
    // n does not count the NUL, so the closing quote is at n - 1. An empty text gives n = 2 and
    // the loop does not run.
    for (size_t i = 1; i + 1 < n; i++) { // inside the quotes
        char c = json[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        // The writer puts a character after each backslash and the buffer was large enough, so
        // this one exists.
        char e = json[++i];
        if (e == 'u') { // \u00XX: a character below U+0100
            unsigned v = (unsigned)strtoul(json.substr(i + 1, 4).c_str(), nullptr, 16);
            // i stands on the 'u': four more reach the last digit, and the loop's own step passes
            // it.
            i += 4;
            if (v < 0x80) {
                out += (char)v;
            } else {
                // Two bytes of UTF-8: 0xE9 gives 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29).
                out += (char)(0xC0 | v >> 6);
                out += (char)(0x80 | (v & 0x3F));
            }
        } else {
            // An escaped quote or backslash stands for itself.
            out += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
        }
    }
    return out;
}

// A text that is known but empty stays empty; the dash is only for one that has not arrived.
// Unescaping comes before the HTML escaping, so control characters are back in their raw form when
// putHtml turns them into spaces.
void putValue(std::string* out, const std::optional<std::string>& text) {
    if (text)
        putHtml(out, asJsonReads(*text));
    else
        *out += UNKNOWN;
}

// A field of the page: an element the script finds by its id.
void putField(std::string* out, const char* tag, const char* id,
              const std::optional<std::string>& text) {
    *out += "<";
    *out += tag;
    *out += " id=\"";
    *out += id;
    *out += "\">";
    putValue(out, text);
    *out += "</";
    *out += tag;
    *out += ">";
}

// Ends with body and main still open; event_page_html closes both.
const char HEAD[] =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width\">\n"
    "<title>Korvane: now playing</title>\n"
    // Without the script the page still follows the game, a little later.
    "<noscript><meta http-equiv=\"refresh\" content=\"5\"></noscript>\n"
    "<style>\n"
    // Transparent around the panel: the page is laid over video in a streaming program.
    "html,body{background:transparent;margin:0}\n"
    "body{font:600 24px/1.3 \"DejaVu Sans\",Verdana,sans-serif;color:#fff;"
    "text-shadow:0 1px 2px #000,0 0 4px #000}\n"
    "main{display:inline-block;min-width:20em;margin:12px;padding:12px 18px;"
    "background:rgba(0,0,0,.62);border-radius:10px}\n"
    "h1{font-size:1.5em;margin:.1em 0}\n"
    "p{margin:.15em 0}\n"
    ".small{font-size:.7em;color:#ddd}\n"
    "#status::before{content:\"\\25CF\\00A0\";color:#999}\n"
    "#status.playing::before{color:#5f5}\n"
    "ul{list-style:none;padding:0;margin:.35em 0;display:flex;flex-wrap:wrap;gap:.5em}\n"
    "li{font-size:.7em;padding:.1em .5em;border:1px solid rgba(255,255,255,.55);"
    "border-radius:6px}\n"
    "li.empty{opacity:.55}\n"
    "body.offline main{opacity:.6}\n"
    "</style>\n"
    "</head>\n"
    "<body>\n"
    "<main>\n";

// show() writes to the ids and class names that event_page_html creates, so the two must change
// together: a missing id makes $ return null and show() throw. Values go in through textContent,
// which takes them as plain text, so they need no HTML escaping here. The comparison with null
// also catches undefined. EventSource reconnects by itself after a lost connection, and the page
// stays marked offline until the next message arrives.
const char SCRIPT[] =
    "<script>\n"
    "(function () {\n"
    "  var $ = function (id) { return document.getElementById(id); };\n"
    "  function put(id, v) { $(id).textContent = v == null ? '\\u2014' : v; }\n"
    "  function show(s) {\n"
    "    put('status', s.playing ? 'Playing' : s.game_state === 0 ? 'Song ended' :"
    " 'Waiting for a song');\n"
    "    $('status').className = s.playing ? 'playing' : 'idle';\n"
    "    put('field_a', s.song.field_a); put('field_b', s.song.field_b);\n"
    "    put('shortname', s.song.shortname); put('venue', s.venue);"
    " put('presence', s.presence);\n"
    "    put('version', s.version); put('platform', s.platform);\n"
    "    for (var i = 0; i < 4; i++) {\n"
    "      var b = s.band && s.band[i];\n"
    "      put('slot' + i, !b ? null : b.present ? b.word08 + ' / ' + b.word10 : 'empty');\n"
    "      $('slot' + i).parentNode.className = b && b.present ? 'present' : 'empty';\n"
    "    }\n"
    "  }\n"
    "  var stream = new EventSource('state/stream');\n"
    "  stream.onmessage = function (m) { show(JSON.parse(m.data)); document.body.className ="
    " 'live'; };\n"
    "  stream.onerror = function () { document.body.className = 'offline'; };\n"
    "})();\n"
    "</script>\n";

} // namespace

// Builds the page from the top down in one string, with the wording and classes that show() would
// set for the same state, so the first message does not visibly change an up-to-date page.
std::string event_page_html(const EventState& s) {
    std::string o = HEAD;
    bool playing = event_state_playing(s);
    o += "<p id=\"status\" class=\"";
    o += playing ? "playing" : "idle";
    o += "\">";
    o += event_state_status(s);
    o += "</p>\n";
    putField(&o, "h1", "field_a", s.field_a);
    o += "\n";
    putField(&o, "p", "field_b", s.field_b);
    o += "\n<p class=\"small\">Song ";
    putField(&o, "span", "shortname", s.shortname);
    o += " &middot; Venue ";
    putField(&o, "span", "venue", s.venue);
    o += "</p>\n<ul>\n";
    for (unsigned slot = 0; slot < 4; slot++) {
        // The band's bytes count only once has_band is set; until then each slot is drawn with the
        // "empty" class but shows a dash.
        bool present = s.has_band && s.band[slot];
        char id[8];
        snprintf(id, sizeof id, "slot%u", slot);
        o += present ? "<li class=\"present\">" : "<li class=\"empty\">";
        char label[32];
        // People see slots 1 to 4, while the ids run from slot0 to slot3 as the script counts
        // them.
        snprintf(label, sizeof label, "Slot %u: ", slot + 1);
        o += label;
        std::optional<std::string> text;
        if (present) {
            char numbers[32];
            // Same offsets as in the band event's payload: slot 1 shows band[5] and band[9], which
            // the script gets as word08 and word10.
            snprintf(numbers, sizeof numbers, "%u / %u", s.band[4 + slot], s.band[8 + slot]);
            text = numbers;
        } else if (s.has_band) {
            // Leaving the text unset when no band is known is what makes putField write the dash.
            text = "empty";
        }
        putField(&o, "span", id, text);
        o += "</li>\n";
    }
    o += "</ul>\n";
    putField(&o, "p", "presence", s.presence);
    o += "\n<p class=\"small\">Korvane ";
    putField(&o, "span", "version", s.version);
    o += " on ";
    std::optional<std::string> platform;
    // No platform yet gives a dash, but a number without a name gives the word "unknown".
    if (s.platform)
        platform = event_platform_name(*s.platform);
    putField(&o, "span", "platform", platform);
    o += "</p>\n</main>\n";
    // Placed after the fields, so the elements it looks up are already in the document when it
    // runs.
    o += SCRIPT;
    o += "</body>\n</html>\n";
    return o;
}
