// Test entry: the test process is task 0 and has a log ring, as the server would.
#include <gtest/gtest.h>

#include "support/log.h"
#include "support/task.h"

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    // Death tests re-run the binary; "threadsafe" keeps them sound with our threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    tasks_init();
    log_save_init();
    return RUN_ALL_TESTS();
}
