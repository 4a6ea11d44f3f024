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

// The names viewers read for a band slot's two numbers: the byte of the band user's
// word at +0x10 is its part, in the game's part numbers, and the byte of its word at
// +0x08 its difficulty. A number past the end of a list reads "?".
const char* const INSTRUMENTS[] = {"Drums",    "Guitar",     "Bass",      "Vocals",  "Keys",
                                   "Pro Keys", "Pro Guitar", "Harmonies", "Pro Bass"};
const char* const DIFFICULTIES[] = {"Easy", "Medium", "Hard", "Expert"};
// Between the two names: a middle dot, held to the first name by a no-break space.
const char SEPARATOR[] = "\xC2\xA0\xC2\xB7 ";

template <size_t N> const char* nameOf(const char* const (&names)[N], unsigned n) {
    return n < N ? names[n] : "?";
}

// The same list for the script.
template <size_t N> void putScriptList(std::string* out, const char* const (&names)[N]) {
    *out += "[";
    for (size_t i = 0; i < N; i++) {
        *out += i ? ",'" : "'";
        *out += names[i];
        *out += "'";
    }
    *out += "]";
}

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
    "body{font:600 22px/1.25 \"DejaVu Sans\",Verdana,sans-serif;color:#fff;"
    "text-shadow:0 1px 2px #000,0 0 4px #000}\n"
    "main{display:inline-block;box-sizing:border-box;max-width:calc(100% - 16px);margin:8px;"
    "padding:10px 16px;background:rgba(0,0,0,.62);border-radius:10px}\n"
    "main>*{margin:.12em 0}\n"
    "h1{font-size:1.4em}\n"
    ".small{font-size:.7em;color:#ddd}\n"
    // One line for every field: a long text is cut with an ellipsis, never wrapped, so
    // the panel keeps its height and no field pushes another out of the browser source.
    ".f{display:block;white-space:nowrap;overflow:hidden;text-overflow:ellipsis;min-width:0}\n"
    ".row{display:flex;gap:.45em;align-items:baseline;min-width:0}\n"
    ".row .f{flex:0 1 auto}\n"
    ".row .half{max-width:50%}\n"
    ".label{flex:none;color:#bbb;font-weight:400}\n"
    "#status::before{content:\"\\25CF\\00A0\";color:#999}\n"
    "#status.playing::before{color:#5f5}\n"
    "#band{list-style:none;padding:0;display:grid;grid-template-columns:repeat(2,minmax(0,1fr));"
    "gap:.3em .5em}\n"
    "#band li{font-size:.7em;padding:.1em .5em;border:1px solid rgba(255,255,255,.55);"
    "border-radius:6px}\n"
    "#band li.empty{opacity:.55}\n"
    // The game's own words, set apart so that they never read as the page's state.
    "#game .label{border:1px solid #bbb;border-radius:4px;padding:0 .3em;font-size:.85em}\n"
    // Nothing known yet: one short line. A song that ended: the song, not the band.
    "main.waiting>:not(#status){display:none}\n"
    "main.ended #band{display:none}\n"
    "body.offline main{opacity:.6}\n"
    "</style>\n"
    "</head>\n"
    "<body>\n";

const char SCRIPT_TOP[] = "<script>\n"
                          "(function () {\n"
                          "  var INSTRUMENTS = ";
const char SCRIPT_REST[] =
    ";\n"
    "  var $ = function (id) { return document.getElementById(id); };\n"
    "  function put(id, v) { $(id).textContent = v == null ? '\\u2014' : v; }\n"
    "  function name(list, n) { return n < list.length ? list[n] : '?'; }\n"
    "  function show(s) {\n"
    "    var state = s.playing ? 'playing' : s.game_state === 0 ? 'ended' : 'waiting';\n"
    "    $('panel').className = state;\n"
    "    put('status', s.playing ? 'Playing' : s.game_state === 0 ? 'Song ended' :"
    " 'Waiting for a song');\n"
    "    $('status').className = s.playing ? 'f playing' : 'f idle';\n"
    "    put('field_a', s.song.field_a); put('field_b', s.song.field_b);\n"
    "    put('shortname', s.song.shortname); put('venue', s.venue);"
    " put('presence', s.presence);\n"
    "    put('version', s.version); put('platform', s.platform);\n"
    "    for (var i = 0; i < 4; i++) {\n"
    "      var b = s.band && s.band[i];\n"
    "      put('slot' + i, !b ? null : b.present ? name(INSTRUMENTS, b.word10) + SEPARATOR"
    " + name(DIFFICULTIES, b.word08) : 'empty');\n"
    "      $('slot' + i).parentNode.className = b && b.present ? 'row present' : 'row empty';\n"
    "    }\n"
    "  }\n"
    "  var stream = new EventSource('state/stream');\n"
    "  stream.onmessage = function (m) { show(JSON.parse(m.data)); document.body.className ="
    " 'live'; };\n"
    "  stream.onerror = function () { document.body.className = 'offline'; };\n"
    "})();\n"
    "</script>\n";

} // namespace

// A field of the page: an element of one line the script finds by its id.
void putLine(std::string* out, const char* tag, const char* id, const char* more,
             const std::optional<std::string>& text) {
    *out += "<";
    *out += tag;
    *out += " id=\"";
    *out += id;
    *out += "\" class=\"f";
    *out += more;
    *out += "\">";
    putValue(out, text);
    *out += "</";
    *out += tag;
    *out += ">";
}

std::string event_page_html(const EventState& s) {
    std::string o = HEAD;
    bool playing = event_state_playing(s);
    o += "<main id=\"panel\" class=\"";
    o += playing ? "playing" : s.game_state ? "ended" : "waiting";
    o += "\">\n";
    o += playing ? "<p id=\"status\" class=\"f playing\">" : "<p id=\"status\" class=\"f idle\">";
    o += event_state_status(s);
    o += "</p>\n";
    putLine(&o, "h1", "field_a", "", s.field_a);
    o += "\n";
    putLine(&o, "p", "field_b", "", s.field_b);
    o += "\n<p class=\"small row\"><span class=\"label\">Song</span>";
    putLine(&o, "span", "shortname", " half", s.shortname);
    o += "<span class=\"label\">Venue</span>";
    putLine(&o, "span", "venue", " half", s.venue);
    o += "</p>\n<ul id=\"band\">\n";
    for (unsigned slot = 0; slot < 4; slot++) {
        bool present = s.has_band && s.band[slot];
        char id[8];
        snprintf(id, sizeof id, "slot%u", slot);
        o += present ? "<li class=\"row present\">" : "<li class=\"row empty\">";
        char label[48];
        snprintf(label, sizeof label, "<span class=\"label\">Slot %u</span>", slot + 1);
        o += label;
        std::optional<std::string> text;
        if (present) {
            text = std::string(nameOf(INSTRUMENTS, s.band[8 + slot])) + SEPARATOR +
                   nameOf(DIFFICULTIES, s.band[4 + slot]);
        } else if (s.has_band) {
            text = "empty";
        }
        putLine(&o, "span", id, "", text);
        o += "</li>\n";
    }
    o += "</ul>\n<p id=\"game\" class=\"small row\"><span class=\"label\">In game</span>";
    putLine(&o, "span", "presence", "", s.presence);
    o += "</p>\n<p class=\"small row\"><span class=\"label\">Korvane</span>";
    putLine(&o, "span", "version", " half", s.version);
    o += "<span class=\"label\">on</span>";
    std::optional<std::string> platform;
    if (s.platform)
        platform = event_platform_name(*s.platform);
    putLine(&o, "span", "platform", "", platform);
    o += "</p>\n</main>\n";
    o += SCRIPT_TOP;
    putScriptList(&o, INSTRUMENTS);
    o += ", DIFFICULTIES = ";
    putScriptList(&o, DIFFICULTIES);
    o += ", SEPARATOR = '";
    o += SEPARATOR;
    o += "'";
    o += SCRIPT_REST;
    o += "</body>\n</html>\n";
    return o;
}
