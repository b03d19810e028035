#pragma once
// The shared-memory region, mapped at start before any child is forked: inter-process
// call slots, one filtered-I/Q ring per receiver channel, and the DRM channels' records.
#include <csignal>
#include <cstddef>

#include "support/types.h"

#define N_SHMEM_IPC 23        // slot n belongs to signal SIGRTMIN + n
#define N_SHMEM_IPC_INDEX 32
#define N_RX_SHMEM_BUF 128    // blocks per receiver ring
#define N_RX_SHMEM_SAMPS 512  // complex samples per block
#define N_SHMEM_RX 16

typedef void (*shmem_ipc_func_t)(int index, int max_index);

struct shmem_ipc_t {
    char name[16];
    int caller;
    shmem_ipc_func_t func;
    int sig;
    int sig_pending;
    int parent_pid;
    int child_pid;
    int max_index;
    int request[N_SHMEM_IPC_INDEX];
    int done[N_SHMEM_IPC_INDEX];
    int invokes, signals, runs, completions;
    u1_t no_wait[N_SHMEM_IPC_INDEX];
};

struct rx_shmem_t {
    u4_t wr_pos;
    u4_t seq;
    u4_t seqs[N_RX_SHMEM_BUF];
    iq_f32_t bufs[N_RX_SHMEM_BUF][N_RX_SHMEM_SAMPS];
};

// The DRM channels' records and audio rings belong to the DRM extension, which lays them
// over these bytes and checks the sizes (extensions/DRM/drm_shmem.h). A record holds
// pointers, so its size is the board's only on a 32-bit build.
#define SHMEM_DRM_RX 4
#define SHMEM_DRM_REC_BYTES (sizeof(void *) == 4 ? 21484 : 21496)
#define SHMEM_DRM_RING_BYTES 1228816

struct shmem_t {
    shmem_ipc_t ipc[N_SHMEM_IPC];
    rx_shmem_t rx_shmem[N_SHMEM_RX];
    alignas(void *) u1_t drm_shmem[SHMEM_DRM_RX * SHMEM_DRM_REC_BYTES];
    alignas(4) u1_t drm_audio[SHMEM_DRM_RX * SHMEM_DRM_RING_BYTES];
};

static_assert(sizeof(rx_shmem_t) == 524808, "board layout of rx_shmem_t");
#if defined(__arm__) && !defined(__aarch64__)
static_assert(sizeof(shmem_ipc_t) == 348, "board layout of shmem_ipc_t");
static_assert(sizeof(shmem_t) == 13406132, "board layout of shmem_t");
static_assert(offsetof(shmem_t, rx_shmem) == 8004 && offsetof(shmem_t, drm_shmem) == 8404932);
#endif

extern shmem_t *shmem;
// Bytes mapped (the region rounded up to whole pages).
extern size_t shmem_size;

void shmem_init();
int shmem_ipc_setup(const char *name, int sig, shmem_ipc_func_t func);
void shmem_ipc_invoke(int sig, int index, bool wait = false);
int shmem_ipc_poll(int sig, int msec, int index);
// A reaped child: the call slot it served forgets its pid.
void shmem_ipc_child_gone(int pid);
// A call slot whose child has gone (killed, crashed, reaped) gets a new one running the
// same function: its pid, 0 while the old child lives or the slot was never set up.
int shmem_ipc_restart(int sig);
void sig_arm(int sig, void (*handler)(int), int flags = 0);
