// A simulated bus opened as the default port, for the tests of the layers
// above the link.
#ifndef VORLIX_TESTS_BUS_FIXTURE_H
#define VORLIX_TESTS_BUS_FIXTURE_H

#include <gtest/gtest.h>

#include "onewire/onewire.h"
#include "tests/onewire/elapsed.h"
#include "tools/owsim/bus_sim.h"

class BusTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ow_init();
        ow_search_reset();
    }

    void TearDown() override
    {
        ow_close_all_ports();
        sim_.stop();
        ow_init();
    }

    // Starts the simulator with the devices added so far and opens it.
    void open_bus()
    {
        ASSERT_TRUE(sim_.start());
        ASSERT_NE(ow_open_port(sim_.path().c_str(), OW_DEFAULT_PORT), 0);
        ASSERT_EQ(ow_last_error(), OW_OK);
        sim_.reset_counters();
    }

    BusSim sim_;
};

#endif
