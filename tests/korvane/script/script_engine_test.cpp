// The game double's script engine on its own (no module loaded): what DataNodeEvaluate
// gives for each node kind, calls through the function table, the game's own set,
// set_elem and on_elem, and RandomInt's fixed sequences.
#include <gtest/gtest.h>

#include "game/game.h"
#include "game/script.h"
#include "harness/boot.h"

namespace {

constexpr u32 EVALUATE = 0x80322E9C, RANDOM_INT = 0x802DDD60;

class Engine : public ::testing::Test {
  protected:
    void SetUp() override {
        char error[BOOT_ERROR_SIZE];
        ASSERT_TRUE(boot_reset(error, sizeof error)) << error;
    }
    // The node DataNodeEvaluate gives for `node` stored in game memory.
    static GameNode Evaluate(GameNode node) {
        u32 array = game_script_array(&node, 1);
        u32 stored = *(u32*)(uintptr_t)array;
        GameNode* out = (GameNode*)(uintptr_t)boot_call(EVALUATE, stored);
        return *out;
    }
};

TEST_F(Engine, LiteralsEvaluateToThemselvesVariablesAndCallsToTheirValues) {
    GameNode x = game_node_variable("x");
    GameNode set = game_node_int(0);
    GameNode args[2] = {x, game_node_int(42)};
    ASSERT_TRUE(game_script_call("set", args, 2, &set));
    EXPECT_EQ(set.value, 42u);

    u32 literal = game_script_array(std::vector<GameNode>{game_node_int(5)}.data(), 1);
    u32 node = *(u32*)(uintptr_t)literal;
    EXPECT_EQ(boot_call(EVALUATE, node), node) << "a literal is its own value";

    GameNode v = Evaluate(x);
    EXPECT_EQ(v.type, (u32)GAME_NODE_INT);
    EXPECT_EQ(v.value, 42u);
    EXPECT_EQ(x.type, (u32)GAME_NODE_VARIABLE) << "as written, still a variable";

    // A nested (set y 7) evaluates to the set's result, and sets y on the way.
    GameNode inner[2] = {game_node_variable("y"), game_node_int(7)};
    GameNode call = game_node_call("set", inner, 2);
    EXPECT_EQ(call.type, (u32)GAME_NODE_CALL);
    GameNode r = Evaluate(call);
    EXPECT_EQ(r.type, (u32)GAME_NODE_INT);
    EXPECT_EQ(r.value, 7u);
    EXPECT_EQ(game_variable_value("y").value, 7u);

    // A call of a name without a handler evaluates to integer 0.
    GameNode unknown = Evaluate(game_node_call("no_such_function", nullptr, 0));
    EXPECT_EQ(unknown.type, (u32)GAME_NODE_INT);
    EXPECT_EQ(unknown.value, 0u);
}

TEST_F(Engine, GameHandlersChangeTheGamesData) {
    GameNode nodes[4] = {game_node_int(1), game_node_int(2), game_node_int(3), game_node_int(4)};
    u32 array = game_script_array(nodes, 4);
    EXPECT_EQ(game_array_count(array), 4);
    GameNode r;
    GameNode setElem[3] = {game_node_array(array), game_node_int(1), game_node_float(2.5f)};
    ASSERT_TRUE(game_script_call("set_elem", setElem, 3, &r));
    EXPECT_EQ(game_array_node(array, 1).type, (u32)GAME_NODE_FLOAT);
    EXPECT_EQ(game_node_float_value(game_array_node(array, 1)), 2.5f);

    GameNode onElem[2] = {game_node_array(array), game_node_int(0)};
    ASSERT_TRUE(game_script_call("on_elem", onElem, 2, &r));
    EXPECT_EQ(r.value, 1u) << "the removed element";
    ASSERT_EQ(game_array_count(array), 3);
    EXPECT_EQ(game_node_float_value(game_array_node(array, 0)), 2.5f);
    EXPECT_EQ(game_array_node(array, 1).value, 3u);
    EXPECT_EQ(game_array_node(array, 2).value, 4u);
    onElem[1] = game_node_int(2); // the last
    ASSERT_TRUE(game_script_call("on_elem", onElem, 2, &r));
    EXPECT_EQ(r.value, 4u);
    EXPECT_EQ(game_array_count(array), 2);

    GameNode none;
    EXPECT_FALSE(game_script_call("krvn_set_venue", nullptr, 0, &none))
        << "no module registered it";
}

TEST_F(Engine, RandomIntTakesQueuedValuesInItsRangeThenDraws) {
    const s32 queued[] = {3, 12, -1, 0x7FFFFFFE};
    game_random_queue(queued, 4);
    EXPECT_EQ((s32)boot_call(RANDOM_INT, 0, 5), 3);
    EXPECT_EQ((s32)boot_call(RANDOM_INT, 0, 5), 2) << "12 mod 5";
    EXPECT_EQ((s32)boot_call(RANDOM_INT, 0, 4), 3) << "-1 wraps into the range";
    EXPECT_EQ((s32)boot_call(RANDOM_INT, 0, 0x7FFFFFFF), 0x7FFFFFFE);
    // A seed gives the same sequence every time.
    std::vector<s32> first, second;
    for (auto* run : {&first, &second}) {
        game_random_seed(99);
        for (int i = 0; i < 20; i++)
            run->push_back((s32)boot_call(RANDOM_INT, 0, 1000));
    }
    EXPECT_EQ(first, second);
    for (s32 v : first) {
        EXPECT_GE(v, 0);
        EXPECT_LT(v, 1000);
    }
}

} // namespace
