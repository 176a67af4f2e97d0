// A fresh daemon state on the simulated board: the in-memory bank with the bank present,
// the fake transceiver directory and an empty data directory.
#pragma once
#include <gtest/gtest.h>

#include "core/cfg.h"
#include "hw/board.h"
#include "support/test_support.h"

class FakeBoardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_all_modules_for_test();
        cfg_set_data_dir(data.path());
        ASSERT_EQ(board_open(fake.path().c_str()), 0);
        bank_set_present(true);
    }
    void TearDown() override { reset_all_modules_for_test(); }

    TempDir fake, data;
};
