// The game's character-class table as the host tests see it: CTYPE_SPACE on the six
// white-space characters of the C locale, the classes the game's C library gives them.
#include "loader/platform.h"

namespace {
constexpr u16 SpaceBit(int c) {
    return (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') ? CTYPE_SPACE
                                                                                       : 0;
}
} // namespace

extern "C" const u16 __ctype[256] = {
#define KRVN_ROW(b)                                                                                \
    SpaceBit(b + 0), SpaceBit(b + 1), SpaceBit(b + 2), SpaceBit(b + 3), SpaceBit(b + 4),           \
        SpaceBit(b + 5), SpaceBit(b + 6), SpaceBit(b + 7)
    KRVN_ROW(0),   KRVN_ROW(8),   KRVN_ROW(16),  KRVN_ROW(24),  KRVN_ROW(32),  KRVN_ROW(40),
    KRVN_ROW(48),  KRVN_ROW(56),  KRVN_ROW(64),  KRVN_ROW(72),  KRVN_ROW(80),  KRVN_ROW(88),
    KRVN_ROW(96),  KRVN_ROW(104), KRVN_ROW(112), KRVN_ROW(120), KRVN_ROW(128), KRVN_ROW(136),
    KRVN_ROW(144), KRVN_ROW(152), KRVN_ROW(160), KRVN_ROW(168), KRVN_ROW(176), KRVN_ROW(184),
    KRVN_ROW(192), KRVN_ROW(200), KRVN_ROW(208), KRVN_ROW(216), KRVN_ROW(224), KRVN_ROW(232),
    KRVN_ROW(240), KRVN_ROW(248),
#undef KRVN_ROW
};
