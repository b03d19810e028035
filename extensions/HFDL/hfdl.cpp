// HFDL glue: the decoder program as a child per channel, the sample task that writes the
// channel's I/Q ring into its standard input, the reader task that relays its output, the
// test recording and the browser's commands.
#include "extensions/HFDL/hfdl.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "rx/ext/ext.h"
#include "init/cfg.h"
#include "init/globals.h"
#include "net/services.h"
#include "rx/conn.h"
#include "rx/send_msg.h"
#include "rx/snd/snd_task.h"
#include "support/audio_rate.h"
#include "support/board.h"
#include "support/log.h"
#include "support/shmem.h"
#include "support/task.h"

// Feeds one external decoder process per channel from the receiver's sample ring and passes its
// text to the browser. The start command creates the sample task, then the reader task, which
// forks the program and publishes its pipe and pid in the channel's hf entry. From then on samples
// go out through to_child and text comes back through from_child. hfdl_close is the one way down,
// whether from a command, a closed extension or a program that ended; a failed write only sets a
// flag, on which the reader closes. A mapped recording can replace the live samples for a test.
int hfdl_kill_after_ms = 2000;

namespace {

constexpr int KEY_SET_MOD = 2;

// One per channel, touched by the command path and both tasks, hence the atomics. A close takes
// pid, to_child and the sample task out by exchange, so whoever gets the value is the one who ends
// it and a second close finds nothing.
struct hfdl_t {
    // Serialises the close, which the message, reader and sample paths may all reach.
    std::mutex close_lock;
    int rx_chan = 0;
    std::atomic<bool> reset{false}, test{false};
    // Stored as id + 1 so that id 0 differs from no task; reader_task is also -1 while that task
    // is being created.
    std::atomic<int> sample_task{0}, reader_task{0};  // task id + 1, 0 = none
    u32 rd_pos = 0, seq_expected = 0;
    bool seq_init = false;
    std::atomic<int> pid{0};
    double tune_freq = 0, cmd_freq = 0;
    std::atomic<long> test_pos{0};  // pair index into the recording
    int test_count = 0;
    double test_arg = 0;
    std::atomic<int> to_child{-1}, from_child{-1};
    // The reader ends the program: asked by a close, or after a failed write.
    std::atomic<bool> stop{false}, broken{false};
};
hfdl_t hf[N_CHANS_MAX];

// Null until hfdl_main has mapped the recording; a test then ends at once. The mapping is
// read-only, shared by the channels and kept for good.
const s2_t *test_start;
long test_pairs;
size_t test_size;

ext_t hfdl_ext = {"HFDL", hfdl_main, hfdl_close, hfdl_msgs, 0, 0, nullptr};

void sleep_ms(int ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// Waits for the program to end, SIGKILL after the bound; reaped either way.
void reap(int pid) {
    for (int waited = 0;; waited += 10) {
        int st;
        // Polls every 10 ms so that the wait can be bounded. An error other than EINTR means there
        // is no such child left to wait for, which counts as done.
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) return;
        if (waited >= hfdl_kill_after_ms) break;
        sleep_ms(10);
    }
    log_printf("HFDL: pid %d still running after SIGTERM, SIGKILL\n", pid);
    kill(pid, SIGKILL);
    // SIGKILL cannot be caught, so this wait has no bound of its own; it collects the exit status
    // and leaves no zombie.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// A pipe may take only part of a block, so it loops until all is written. While the pipe is full
// the call blocks, which holds the sample task to the program's pace.
bool write_all(int fd, const u1_t *p, size_t n) {
    while (n) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= (size_t) w;
    }
    return true;
}

void sample_task(void *param) {
    int ch = (int) (intptr_t) param;
    hfdl_t &h = hf[ch];
    for (;;) {
        TaskSleep("wait for wakeup", 0);
        rx_shmem_t *rs = snd_iq_ring(ch);
        // The writer's position is read anew each round, so blocks that arrive during a slow write
        // are handled before the task sleeps again. It counts on without wrapping to the ring
        // size, hence the modulo.
        while (h.rd_pos != __atomic_load_n(&rs->wr_pos, __ATOMIC_SEQ_CST) % N_RX_SHMEM_BUF) {
            u32 got = rs->seqs[h.rd_pos];
            // A gap is only logged, with the number of blocks missed, and the count resumes from
            // the block found. The first block after a start has nothing to compare with and just
            // sets the count.
            if (got != h.seq_expected) {
                if (h.seq_init)
                    log_printf("HFDL SEQ: @%d got %d expecting %d (%d)\n", h.rd_pos, got, h.seq_expected,
                               (int) (got - h.seq_expected));
                else
                    h.seq_init = true;
            }
            h.seq_expected = got + 1;
            h.reset = false;
            int fd = h.to_child.load();
            // Without a running program the blocks are still consumed, so that a program which
            // starts later gets current samples rather than a backlog.
            if (fd >= 0 && !h.broken && !write_all(fd, (const u1_t *) rs->bufs[h.rd_pos], sizeof(rs->bufs[0]))) {
                log_printf("HFDL: write() incomplete\n");
                // The reader ends the program (a close from here would cancel this task inside it).
                h.broken = true;
                break;
            }
            h.rd_pos = (h.rd_pos + 1) % N_RX_SHMEM_BUF;
        }
    }
}

void reader_task(void *param) {
    int ch = (int) (intptr_t) param;
    hfdl_t &h = hf[ch];
    int in[2], out[2];
    // Close-on-exec keeps these ends out of programs started for other channels. A stray copy of a
    // write end there would keep this program's input, or this reader's, from ever reaching end of
    // file.
    if (pipe2(in, O_CLOEXEC) < 0) {
        log_printf("HFDL: pipe() failed\n");
        h.reader_task = 0;
        return;
    }
    if (pipe2(out, O_CLOEXEC) < 0) {
        close(in[0]);
        close(in[1]);
        log_printf("HFDL: pipe() failed\n");
        h.reader_task = 0;
        return;
    }
    if (h.stop) {
        // Stopped before it ran.
        for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
        h.reader_task = 0;
        return;
    }
    std::vector<std::string> args = hfdl_argv(audio_rate);
    // Only an absolute path goes through board_path. Any other name is left as it is, and execv
    // does not search PATH for it.
    std::string path = args[0][0] == '/' ? board_path(args[0]) : args[0];
    std::vector<char *> argv;
    // Pointers into args, which must stay unchanged until the exec. The list is built before the
    // fork because allocating memory in the child of a threaded process can deadlock.
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The child writes execv's errno here; the pipe closes unwritten when the program runs.
    int exec_err[2];
    if (pipe2(exec_err, O_CLOEXEC) < 0) exec_err[0] = exec_err[1] = -1;
    pid_t pid = fork();
    if (pid < 0) {
        log_printf("HFDL: fork() failed\n");
        for (int fd : {in[0], in[1], out[0], out[1], exec_err[0], exec_err[1]})
            if (fd >= 0) close(fd);
        h.reader_task = 0;
        return;
    }
    if (pid == 0) {
        // Only async-signal-safe calls until the program runs.
        dup2(in[0], 0);
        dup2(out[1], 1);
        // Linux sends this signal when the thread that forked the child ends, so the program does
        // not outlive its reader.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // An ignored signal stays ignored across exec; the default lets the program die when
        // nobody reads its output.
        signal(SIGPIPE, SIG_DFL);
        execv(path.c_str(), argv.data());
        int e = errno;
        if (exec_err[1] >= 0 && write(exec_err[1], &e, sizeof(e)) < 0) {
        }
        // Not exit(), which would run the parent's exit handlers and flush copied stdio buffers in
        // the child.
        _exit(127);
    }
    // The parent has to drop the child's ends, or its own copy of the output's write end would
    // hide the program's end from the read below.
    close(in[0]);
    close(out[1]);
    int failed = 0;
    if (exec_err[1] >= 0) {
        // Closed before the read for the same reason: a successful exec closes the child's copy,
        // and with none left the read returns 0 bytes, which means that the program runs.
        close(exec_err[1]);
        ssize_t r;
        while ((r = read(exec_err[0], &failed, sizeof(failed))) < 0 && errno == EINTR) {
        }
        if (r != (ssize_t) sizeof(failed)) failed = 0;
        close(exec_err[0]);
    }
    if (failed) {
        // A missing or broken program is said where the listener and the administrator look.
        log_printf("HFDL: decoder program %s cannot be run: %s\n", args[0].c_str(), strerror(failed));
        ext_send_msg_encoded(ch, false, "EXT", "program_failed", "%s: %s", args[0].c_str(), strerror(failed));
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        // The pipe ends and the pid were never published, so hfdl_close cannot reach them; they
        // are released here, and the close only removes the sample task and the registrations.
        for (int fd : {in[1], out[0]}) close(fd);
        hfdl_close(ch);
        h.reader_task = 0;
        return;
    }
    ext_send_msg_encoded(ch, false, "EXT", "program_started", "%s", args[0].c_str());
    {
        // A close may have run since the check of stop above and found no pid. It left stop set,
        // so the loop below ends at once and the final hfdl_close takes what is published here.
        std::lock_guard<std::mutex> g(h.close_lock);
        h.pid = pid;
        h.to_child = in[1];
        h.from_child = out[0];
    }
    char buf[HFDL_CHUNK];
    for (;;) {
        if (h.stop || h.broken) break;
        // The 200 ms limit lets a silent program's reader notice stop or broken in time; nothing
        // else interrupts the poll.
        struct pollfd p = {out[0], POLLIN, 0};
        int r = poll(&p, 1, 200);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) break;
        if (r == 0) continue;
        ssize_t n = read(out[0], buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // The buffer has no terminating zero; the precision limits the text to the bytes read.
        ext_send_msg_encoded(ch, false, "EXT", "chars", "%.*s", (int) n, buf);
    }
    if (!h.stop) {
        // The program ended by itself (a failed write to it says the same): its status, once it
        // is gone (the close below reaps it otherwise).
        int st = 0, pid_now = h.pid.load();
        for (int waited = 0; pid_now > 0 && waited < 1000; waited += 10) {
            pid_t r = waitpid(pid_now, &st, WNOHANG);
            if (r == pid_now) {
                // Clears the pid only if no close has taken it in the meantime. A reaped pid can
                // be reused by the system, so it must not stay where hfdl_close would signal it.
                h.pid.compare_exchange_strong(pid_now, 0);
                break;
            }
            sleep_ms(10);
        }
        char how[32] = "status unknown";
        if (WIFEXITED(st)) snprintf(how, sizeof(how), "status %d", WEXITSTATUS(st));
        else if (WIFSIGNALED(st)) snprintf(how, sizeof(how), "signal %d", WTERMSIG(st));
        log_printf("HFDL: decoder program %s ended (%s)\n", args[0].c_str(), how);
        ext_send_msg_encoded(ch, false, "EXT", "program_ended", "%s", how);
    }
    hfdl_close(ch);
    // Only this task reads it, so only this task closes it.
    h.from_child = -1;
    close(out[0]);
    // Comes last: once it is 0, start() may create a new reader for the same hf entry.
    h.reader_task = 0;
}

// Can be repeated while running: existing tasks are kept, a missing one is created, and the test
// position is rewound. The reader is started only with a sample task present, as the program would
// otherwise get no input.
void start(int ch) {
    hfdl_t &h = hf[ch];
    h.test_pos = 0;
    // Never a task slot kept for the server: without one the program waits for the next start.
    if (!h.sample_task && rx_task_slot_free()) {
        h.seq_init = false;
        // The ring holds seconds from before the start: the program gets what follows.
        h.rd_pos = __atomic_load_n(&snd_iq_ring(ch)->wr_pos, __ATOMIC_SEQ_CST) % N_RX_SHMEM_BUF;
        int id = create_task(sample_task, "hfdl_task", (void *) (intptr_t) ch, 50, (ch & 0xf) | TASK_CHAN, 0);
        if (id >= 0) h.sample_task = id + 1;
    }
    if (h.sample_task) ext_set_iq_task(h.sample_task - 1, ch, 1);
    if (!h.reader_task && h.sample_task && rx_task_slot_free()) {
        // Cleared here, before the task exists: a stop that comes before it runs still holds.
        h.stop = false;
        h.broken = false;
        // -1 while it starts: a task that ends before its id is stored leaves 0, not a stale id.
        h.reader_task = -1;
        int id = create_task(reader_task, "dumphfdl_task", (void *) (intptr_t) ch, 50, (ch & 0xf) | TASK_CHAN, 0);
        int starting = -1;
        // Stores the id only if the value is still -1. Task id 7 gives 8, a failed creation gives
        // 0, and a reader that has already ended keeps its own 0.
        h.reader_task.compare_exchange_strong(starting, id >= 0 ? id + 1 : 0);
    }
    ext_set_rx_cmd_callback(hfdl_rx_cmd, ch);
}

}  // namespace

std::vector<std::string> hfdl_argv(int rate) {
    bool err = false;
    char *p = cfg_string(cfg, "HFDL.program", &err, CFG_NONE);
    // Copied into a string before the configuration's text is freed. A missing or empty setting
    // selects HFDL_PROGRAM.
    std::string prog = !err && p && *p ? p : HFDL_PROGRAM;
    if (p) cfg_string_free(cfg, p);
    // The program reads from standard input, "-", in CF32 because sample_task writes the ring's
    // blocks unconverted; a change of sample type must be made in both places.
    return {prog, "--system-table", board_path(HFDL_SYSTABLE), "--iq-file", "-", "--sample-format", "CF32",
            "--sample-rate", std::to_string(rate), "--centerfreq", "0", "0"};
}

int hfdl_pid(int ch) { return ext_chan_ok(ch) ? hf[ch].pid.load() : 0; }
// True as well while the reader is being created, as -1 counts, and until a closing reader has
// finished.
bool hfdl_running(int ch) { return ext_chan_ok(ch) && (hf[ch].sample_task || hf[ch].reader_task); }

// Callable repeatedly and from several tasks, but not from sample_task, which would remove itself
// while holding the lock. It may take hfdl_kill_after_ms or a little longer when the program
// ignores SIGTERM.
void hfdl_close(int ch) {
    if (!ext_chan_ok(ch)) return;
    hfdl_t &h = hf[ch];
    std::lock_guard<std::mutex> g(h.close_lock);
    log_printf("HFDL: close tid=%d dumphfdl_tid=%d\n", h.sample_task - 1, h.reader_task - 1);
    ext_clear_iq_task(ch);
    int st = h.sample_task.exchange(0);
    // The sample task goes before the descriptor is closed: otherwise it could write to a number
    // that by then belongs to another open file.
    if (st) TaskRemove(st - 1);
    h.stop = true;
    int fd = h.to_child.exchange(-1);
    int pid = h.pid.exchange(0);
    // The signal is sent before its input is closed, and the pid stays valid for it because the
    // child is reaped only afterwards.
    if (pid > 0) kill(pid, SIGTERM);
    if (fd >= 0) close(fd);
    if (pid > 0) reap(pid);
    ext_clear_rx_cmd_callback(ch);
}

int hfdl_rx_cmd(int key, const char *cmd, int ch) {
    if (key != KEY_SET_MOD || !ext_chan_ok(ch)) return 0;
    char mode[17] = "";
    double lo, hi, freq;
    int param;
    int n = sscanf(cmd, "SET mod=%16s low_cut=%lf high_cut=%lf freq=%lf param=%d", mode, &lo, &hi, &freq, &param);
    // param is optional, so four converted values are enough. The command is only observed here: 0
    // is returned in each case.
    if (n == 4 || n == 5) {
        hf[ch].cmd_freq = freq;
        log_printf("HFDL: CMD_TUNE freq=%.2f mode=%s\n", freq, mode);
    }
    return 0;
}

// Overwrites the live samples in place with the recording, one block per call. The call after the
// last pair reports test_done and removes the callback.
void hfdl_test_iq(int ch, int, int n, TYPECPX *samps, double) {
    if (!ext_chan_ok(ch)) return;
    hfdl_t &h = hf[ch];
    if (!h.test) return;
    long pos = h.test_pos;
    if (!test_start || pos >= test_pairs) {
        ext_send_msg(ch, false, "EXT test_done");
        h.test = false;
        ext_clear_iq_callback(ch);
        return;
    }
    int prev = h.test_count;
    // If the recording ends inside a block, the rest keeps its live samples: with 100 pairs left
    // and n of 512, the last 412 are untouched.
    for (int i = 0; i < n && pos < test_pairs; i++, pos++) {
        // Scales 16-bit values to the range -1 to just under 1: 16384 becomes 0.5.
        samps[i].re = test_start[2 * pos] / 32768.0f;
        samps[i].im = test_start[2 * pos + 1] / 32768.0f;
    }
    h.test_pos = pos;
    h.test_count += n;
    // Based on the count before this block, plus 3, and capped at 100: 60000 of 120000 pairs shows
    // 53.
    long pct = test_pairs ? (long) prev * 100 / test_pairs + 3 : 100;
    ext_send_msg(ch, false, "EXT bar_pct=%ld", pct > 100 ? 100 : pct);
}

namespace {

int ready_cmd(ext_cmd_t &a) {
    hf[a.ch].rx_chan = a.ch;
    return ext_ready_cmd(a);
}

int stop_cmd(ext_cmd_t &a) {
    hfdl_close(a.ch);
    hf[a.ch].test = false;
    return 1;
}

int reset_cmd(ext_cmd_t &a) {
    // Stays set until sample_task handles its next block.
    hf[a.ch].reset = true;
    hf[a.ch].test = false;
    return 1;
}

int lowres_latlon_cmd(ext_cmd_t &a) {
    // Both coordinates zero means that nothing is sent; the command still counts as handled.
    if (lowres_lat != 0 || lowres_lon != 0)
        ext_send_msg_encoded(a.ch, false, "EXT", "lowres_latlon", "[%d,%d]", lowres_lat, lowres_lon);
    return 1;
}

int display_freq_cmd(ext_cmd_t &a) {
    double d = 0;
    if (sscanf(a.cmd, "SET display_freq=%lf", &d) != 1) return 0;
    log_printf("HFDL: display_freq=%.2lf\n", d);
    return 1;
}

int tune_cmd(ext_cmd_t &a) {
    double d = 0;
    if (sscanf(a.cmd, "SET tune=%lf", &d) != 1) return 0;
    // Rejects NaN, infinities, negative values and anything above 1e6 without an error: the
    // command returns 1 but changes nothing.
    if (std::isfinite(d) && d >= 0 && d <= 1e6) {
        // Held from the lookup of the channel's connection until the command has been passed to
        // it, so that both act on the same connection.
        lock_guard_t g(&conn_lock);
        conn_t *snd = rx_channels[a.ch].conn;
        if (snd && snd->valid && snd->type == STREAM_SOUND)
            internal_conn_send_cmd(snd, "SET mod=x low_cut=0 high_cut=0 freq=%.2f", d);
        hf[a.ch].tune_freq = d;
    }
    return 1;
}

int test_cmd(ext_cmd_t &a) {
    int ch = a.ch;
    hfdl_t &h = hf[ch];
    double d = 0;
    if (sscanf(a.cmd, "SET test=%lf", &d) != 1) return 0;
    h.test_pos = 0;
    h.test_arg = std::isfinite(d) ? d : 0;
    h.test_count = 0;
    if (!test_start) {
        ext_send_msg(ch, false, "EXT test_done");
        h.test = false;
    } else if (d == 0 || audio_rate == AUDIO_RATE_NOMINAL) {
        h.test = false;
        ext_clear_iq_callback(ch);
    } else {
        // The callback is set before the flag and does nothing until the flag is true, by which
        // time position and count have been reset.
        ext_set_iq_callback(hfdl_test_iq, ch, 0);
        h.test = true;
    }
    return 1;
}

// Handlers return 1 for a command they accept; those with a number return 0 when it cannot be
// parsed.
const ext_cmd_row_t rows[] = {
    {"SET ext_server_init", CMD_EXACT, CMD_ANY, ready_cmd},
    {"SET start", CMD_EXACT, CMD_ANY, [](ext_cmd_t &a) { return start(a.ch), 1; }},
    {"SET stop", CMD_EXACT, CMD_ANY, stop_cmd},
    {"SET reset", CMD_EXACT, CMD_ANY, reset_cmd},
    {"SET send_lowres_latlon", CMD_EXACT, CMD_ANY, lowres_latlon_cmd},
    {"SET display_freq=", CMD_PREFIX, CMD_ANY, display_freq_cmd},
    {"SET tune=", CMD_PREFIX, CMD_ANY, tune_cmd},
    {"SET test=", CMD_PREFIX, CMD_ANY, test_cmd},
};

}  // namespace

bool hfdl_msgs(char *msg, int ch) { return ext_cmds_run(rows, msg, ch); }

void hfdl_main() {

    // Registered before the recording is opened, so that a missing file costs only the test.
    ext_register(&hfdl_ext);
    const char *name = EXT_SAMPLES_DIR "/HFDL_test_12k_cf13270_df13270.wav";
    log_printf("HFDL: mmap %s\n", name);
    int fd = open(board_path(name).c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    // A file below 4 bytes holds no complete pair, and mapping an empty one would fail.
    if (fd < 0 || fstat(fd, &st) < 0 || st.st_size < 4) {
        if (fd >= 0) close(fd);
        return;
    }
    void *p = mmap(nullptr, (size_t) st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
    // The mapping stays valid without the descriptor.
    close(fd);
    if (p == MAP_FAILED) return;
    test_start = (const s2_t *) p;
    test_size = (size_t) st.st_size;
    // A pair is two 16-bit values, 4 bytes; a remainder is left out, so 4002 bytes give 1000
    // pairs.
    test_pairs = (long) (st.st_size / 4);
    log_printf("HFDL: size=%lld\n", (long long) st.st_size);
}
