// The fixture most file-system tests share: a scratch folder of their own with `img`, the
// image file's path in it; afterwards every image slot is closed and the folder removed.
// `Base` is ::testing::Test or a ::testing::TestWithParam.
#pragma once
#include <gtest/gtest.h>

#include "tests/cordvol/fatimage.h"

#include <string>

template <class Base = ::testing::Test> class ScratchImageTest : public Base {
  protected:
    std::string dir;
    std::string img;
    void SetUp() override {
        dir = makeScratchDir();
        ASSERT_FALSE(dir.empty());
        img = dir + "/vol.img";
    }
    void TearDown() override {
        closeAllSlots();
        removeTree(dir);
    }
};
