// Test entry: the test process is task 0 and has a log ring, as the server would.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "rx/wf/snr.h"
#include "support/log.h"
#include "support/task.h"
#include "tests/test_util.h"

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    // Death tests re-run the binary; "threadsafe" keeps them sound with our threads. Under
    // qemu-arm without binfmt_misc an ARM binary cannot be re-run: the cross build's test
    // step sets GTEST_DEATH_TEST_STYLE=fast (fork only).
    if (!getenv("GTEST_DEATH_TEST_STYLE")) GTEST_FLAG_SET(death_test_style, "threadsafe");
    testutil::run_tmp_init();
    tasks_init();
    log_save_init();
    norva_exit_pause_ms = 0;  // fatal-path tests end at once
    snr_meas_at_start = false;
    int rc = RUN_ALL_TESTS();
    testutil::run_tmp_cleanup();
    // Tasks (the web server, the data pump, ...) run until the process ends, as in the
    // server: leave without static destructors pulling objects from under them.
    fflush(stdout);
    fflush(stderr);
    _exit(rc);
}
