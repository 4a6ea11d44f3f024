// The "now playing" page of `krvn-events --serve`: one HTML document with its style and
// script built in. The server fills in the current state, so the page reads right
// without its script; the script then follows the state stream and keeps it current.
#pragma once
#include "tools/krvn-events/event_state.h"

#include <string>

std::string event_page_html(const EventState& state);
