// Every test that drives the SD slot model ends by checking that nothing was refused:
// the driver broke none of the slot's rules (console/sdio.h).
#pragma once
#include "console/sdio.h"

#include <gtest/gtest.h>

#include <string>

// The rules broken since the counters were last reset, e.g. "vector form x2, clock set
// before transfers x1".
inline std::string sd_refused_rules() {
    SdCounters n = sd_model_counters();
    std::string out;
    for (u32 rule = SD_RULE_NONE + 1; rule < SD_RULE_COUNT; rule++) {
        if (n.refused[rule] != 0) {
            out += (out.empty() ? "" : ", ") + std::string(sd_model_rule_name((SdRule)rule)) +
                   " x" + std::to_string(n.refused[rule]);
        }
    }
    return out;
}

inline void sd_expect_no_refusals() {
    EXPECT_EQ(sd_model_refusal_total(), 0u) << "rules broken: " << sd_refused_rules();
}

// For test programs without a fixture of their own: the check after the last test.
struct SdNoRefusalsEnvironment : ::testing::Environment {
    void SetUp() override { sd_model_reset_refusals(); }
    void TearDown() override { sd_expect_no_refusals(); }
};
