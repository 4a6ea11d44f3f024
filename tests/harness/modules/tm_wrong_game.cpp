// Made for another game: the loader must refuse it.
#include "test_module.h"

TEST_MODULE("tm_wrong_game", "SZBP");

extern "C" {
u32 tm_wrong_game_export = 1;
}
TRELK_EXPORT(tm_wrong_game_export);
