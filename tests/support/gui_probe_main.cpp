/*
 * Runs the linked GoogleTest cases after probe_init has started GTK.
 */
#include <gtest/gtest.h>

#include "tests/support/gui_probe.h"

int main(int argc, char **argv)
{
    probe_init(&argc, &argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
