#include "services/startup.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fftw3.h>
#include <glob.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "extensions/ext_init.h"
#include "init/cfg.h"
#include "init/globals.h"
#include "net/mqtt.h"
#include "rx/conn.h"
#include "rx/ext/ext.h"
#include "rx/spyserver/spyserver.h"
#include "rx/stats.h"
#include "support/audio_rate.h"
#include "support/build_info.h"
#include "version.h"
#include "support/board.h"
#include "support/child.h"
#include "support/kstr.h"
#include "support/log.h"
#include "support/shmem.h"
#include "support/task.h"
#include "support/timer.h"
#include "zynq/board.h"
#include "zynq/clock.h"
#include "zynq/fpga.h"
#include "web/web.h"
#include "zynq/gps.h"

extern "C" int fftwf_init_threads(void);
extern "C" void fftwf_make_planner_thread_safe(void);

namespace {
enum opt_kind { OPT_FLAG, OPT_VALUE, OPT_OPTIONAL };
struct opt_t {
    const char *name;
    opt_kind kind;
    void (*set)(int v, bool has_v);
};

const opt_t opts[] = {
    {"-norva_reg", OPT_FLAG, [](int, bool) { reg_debug = true; }},
    {"-cmd_debug", OPT_FLAG, [](int, bool) { cmd_debug = true; }},
    {"-bg", OPT_FLAG, [](int, bool) { background_mode = true; }},
    {"-log", OPT_FLAG, [](int, bool) { log_to_syslog = true; }},
    {"-fopt", OPT_FLAG, [](int, bool) {}},
    {"-down", OPT_FLAG, [](int, bool) { down = true; }},
    {"-debug", OPT_FLAG, [](int, bool) { opt_debug = true; }},
    {"-stats", OPT_OPTIONAL, [](int v, bool has) { print_stats = has ? v : 4; }},
    {"+stats", OPT_OPTIONAL, [](int v, bool has) { print_stats = has ? v : 4; }},
    {"-v", OPT_FLAG, [](int, bool) {}},
    {"-test", OPT_VALUE, [](int v, bool) { test_flag = v; log_printf("test_flag %d(0x%x)\n", v, v); }},
    {"-dx", OPT_VALUE, [](int v, bool) { dx_print = v; log_printf("dx %d(0x%x)\n", v, v); }},
    {"-led", OPT_FLAG, [](int, bool) { no_led_task = true; }},
    {"-leds", OPT_FLAG, [](int, bool) { no_led_task = true; }},
    {"-debian", OPT_FLAG, [](int, bool) {}},
    {"-ctrace", OPT_VALUE, [](int v, bool) { ctrace = v; }},
    {"-ext", OPT_FLAG, [](int, bool) { server_flags.ext_clk = true; }},
    {"-eeprom", OPT_FLAG, [](int, bool) {}},
    {"-dump", OPT_VALUE, [](int, bool) {}},
    {"+dump", OPT_VALUE, [](int, bool) {}},
    {"-meas", OPT_FLAG, [](int, bool) {}},
    {"-avg", OPT_VALUE, [](int, bool) {}},
    {"-tone", OPT_VALUE, [](int, bool) {}},
    {"-rx", OPT_VALUE, [](int v, bool) { rx_chans_served = v; }},
    {"-wf", OPT_VALUE, [](int v, bool) { wf_chans_served = v; }},
    {"-ch", OPT_VALUE, [](int v, bool) { gps_chans = v; }},
};

bool starts_opt(const char *a) { return a[0] == '-' || a[0] == '+'; }

void run_ignore_fail(const char *what, int rc) {
    if (rc < 0) sys_panic(what);
}
}  // namespace

void options_reset() {
    reg_debug = cmd_debug = log_to_syslog = down = opt_debug = false;
    print_stats = test_flag = dx_print = ctrace = 0;
    gps_chans = 32;
    no_led_task = false;
    background_mode = true;
    server_flags.ext_clk = false;
}

void parse_args(int argc, char *argv[]) {
    int i = 1;
    while (i < argc) {
        const char *a = argv[i];
        if (strncmp(a, "-o_", 3) == 0) {
            i++;
        } else {
            const opt_t *o = nullptr;
            for (const opt_t &r : opts)
                if (strcmp(a, r.name) == 0) { o = &r; break; }
            if (!o) {
                log_printf("unknown arg: \"%s\"\n", a);
                i++;
            } else if (o->kind == OPT_FLAG) {
                o->set(0, false);
                i++;
            } else if (o->kind == OPT_OPTIONAL) {
                if (i + 1 < argc && !starts_opt(argv[i + 1])) {
                    o->set((int) strtol(argv[i + 1], nullptr, 0), true);
                    i += 2;
                } else {
                    o->set(0, false);
                    i++;
                }
            } else {
                if (i + 1 >= argc) break;  // a value option at the end: parsing ends
                o->set((int) strtol(argv[i + 1], nullptr, 0), true);
                i += 2;
            }
        }
        while (i < argc && !starts_opt(argv[i])) i++;
    }
}

void norva_main(int argc, char *argv[]) {
    version_maj = SONDREL_VERSION_MAJ;
    version_min = SONDREL_VERSION_MIN;
    main_argc = argc;
    main_argv = argv;
    signal(SIGPIPE, SIG_IGN);
    if (const char *pause = getenv("SONDREL_EXIT_PAUSE_MS")) norva_exit_pause_ms = atoi(pause);
    // A supervisor reads the log through a pipe: every line must leave at once.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    // Core files go to /tmp, named by the executable; old ones are removed. As with
    // the shell's redirect, a pattern that cannot be written is reported, not fatal.
    {
        std::string cp = board_path("/proc/sys/kernel/core_pattern");
        if (board_is_sim()) {
            // The simulated board's root may not have the folder yet.
            std::string dir = cp.substr(0, cp.rfind('/'));
            for (size_t p = 1; p <= dir.size(); p++)
                if (p == dir.size() || dir[p] == '/') mkdir(dir.substr(0, p).c_str(), 0755);
        }
        FILE *f = fopen(cp.c_str(), "w");
        if (f) {
            fprintf(f, "%s/core-%%e\n", board_path("/tmp").c_str());
            fclose(f);
        } else {
            fprintf(stderr, "core_pattern: %s: %s\n", cp.c_str(), strerror(errno));
        }
    }
    struct rlimit rl = {RLIM_INFINITY, RLIM_INFINITY};
    if (setrlimit(RLIMIT_CORE, &rl) < 0) {
        // An unprivileged simulated board may not raise the hard limit.
        if (!board_is_sim()) sys_panic("setrlimit");
        getrlimit(RLIMIT_CORE, &rl);
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_CORE, &rl);
    }
    {
        glob_t g;
        std::string pat = board_path("/tmp") + "/core-*";
        if (glob(pat.c_str(), 0, nullptr, &g) == 0) {
            for (size_t k = 0; k < g.gl_pathc; k++) unlink(g.gl_pathv[k]);
            globfree(&g);
        }
    }
    // FFTW plans are made by several tasks.
    server_flags.platform = 0;
    fftwf_init_threads();
    fftwf_make_planner_thread_safe();

    // The shared memory first: every child forked later inherits it.
    kstr_init();
    shmem_init();
    log_save_init();
    log_forbid_exit();

    // The server's scratch folder.
    {
        std::string d = board_path("/tmp/norva.data");
        std::string t = board_path("/tmp");
        mkdir(t.c_str(), 01777);
        run_ignore_fail("mkdir /tmp/norva.data", (mkdir(d.c_str(), 0755) < 0 && errno != EEXIST) ? -1 : 0);
    }

    parse_args(argc, argv);

    char dashes[69];
    memset(dashes, '-', 68);
    dashes[68] = '\0';
    log_printf("NorvaSDR v%d.%d %s\n", version_maj, version_min, dashes);
    log_printf("compiled: %s %s on %s\n", build_date, build_time, build_host);

    // The board's OS release: the Alpine release file's major and minor numbers, which the
    // rest of the server knows as debian_maj/debian_min (their name on older boards).
    {
        kstr rel = read_file(board_path("/etc/alpine-release").c_str());
        if (!rel || sscanf(kstr_sp(rel), "%d.%d", &debian_maj, &debian_min) != 2) panic("debian_version");
        kstr_free(rel);
        log_printf("/etc/debian_version %d.%d\n", debian_maj, debian_min);
    }

    if (access(board_path("/root/config/opt.debug").c_str(), F_OK) == 0) opt_debug = true;

    tasks_init();

    // Configuration, then the board: the ADC clock choice reads the settings.
    cfg_startup_init(serial_number_from_env);
    startup_admin_defaults();

    adc_clock_init();
    board_hw_init();
    u32 sig = fpga_signature();
    rx_chans = sig & 0xf;
    wf_chans = startup_wf_share() ? (sig & 0xf) : ((sig >> 8) & 0xf);

    // Audio rate and the receiver decimation it needs.
    int snd_rate = startup_snd_rate();
    audio_rate = (snd_rate + 1) * AUDIO_RATE_NOMINAL;
    rx_decim = (int) (adc_clock_nom / (double) audio_rate);
    log_printf("firmware: rx_decim=%d sndrate=%dkHz\n", rx_decim, audio_rate / 1000);

    if (startup_no_wf()) wf_chans = 0;
    log_printf("firmware: rx_chans=%d wf_chans=%d gps_chans=%d\n", rx_chans, wf_chans, gps_chans);

    nrx_samps = 512;
    log_printf("firmware: RX rx_decim=%d USE_RX_CICF=%d\n", rx_decim, 0);
    log_printf("firmware: RX srate=%.3f(%d) samps=%d\n", ext_sample_rate(-2), audio_rate, nrx_samps);

    // What is served: every channel the bitstream has.
    rx_chans_served = rx_chans;
    mon_conns_max = 4 * (rx_chans + 2);
    wf_chans_served = wf_chans;

    // The web server's ports are read and bound before the services start.
    webserver_start(0);
    server_flags.ext_clk = startup_ext_adc_clk();
    u64 dna = fpga_device_dna();
    device_dna[0] = (u32) (dna >> 32);
    device_dna[1] = (u32) dna;
    log_printf("device DNA %08x|%08x\n", device_dna[0], device_dna[1]);

    // Services, connections and extensions, then the web server begins serving.
    mqtt_client_init();
    rx_conns_init();
    extint_init();
    webserver_start(1);
    sdrpp_server_start();

    // Clock switch-over, GPS, statistics; the start is announced.
    if (server_flags.ext_clk) {
        log_printf("switching to external ADC clock..\n");
        sleep_us(100000);
    }
    gps_start(argc, argv);
    create_task(stat_task, "stat_task", nullptr, 30, 0, 0);
    mqtt_publish_event("start", "%s", "");

    norva_main_loop();
}

void norva_main_loop() {
    for (;;) {
        TaskSleep("main loop", 10000000);
        if (exit_requested) {
            mqtt_publish_event("stop", "%s", "");
            norva_exit(0);
        }
    }
}
