// cpp-httplib (Debian's complete single header, fetched by scripts/deps.sh) polls its
// Winsock sockets with WSAPoll itself; after it, poll and pollfd are again the stand-ins
// of tools/compat/posix.h.
#pragma once
#pragma push_macro("poll")
#pragma push_macro("pollfd")
#undef poll
#undef pollfd
#include_next <httplib.h>
#undef poll
#pragma pop_macro("poll")
#pragma pop_macro("pollfd")
