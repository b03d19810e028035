/*
 * Runs the receiver of one DRM channel inside its own process. drm_child_run() binds the process
 * to the channel, and serve() loads the settings, builds the receiver with its sound input and
 * output, then alternates between waiting for the run flag in the shared record and decoding until
 * that flag clears. The receiver and its settings stay in place between sessions. A thrown CGenErr
 * or string leaves the loop and ends in report().
 */
#include "extensions/DRM/drm_child.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include "extensions/DRM/DRM.h"
#include "extensions/DRM/drm_audio_out.h"
#include "extensions/DRM/drm_iq_in.h"
#include "extensions/DRM/drm_msg.h"
#include "extensions/DRM/drm_status.h"
#include "extensions/DRM/duzaz/DRMReceiver.h"
#include "extensions/DRM/duzaz/util/Modul.h"
#include "extensions/DRM/duzaz/util/Settings.h"
#include "init/globals.h"
#include "support/board.h"
#include "support/log.h"

namespace {
void report(const std::string &text) {
    // perror() appends the text for errno, which may be left from an unrelated call.
    errno = 0;
    perror(text.c_str());
    fflush(stderr);
}

void serve(int c, CSoundInInterface *input, CSettings &settings) {
    drm_shmem_t *d = drm_shmem_rec(c);
    settings.LoadAll(drm_child_argc, drm_child_argv);
    // One settings file serves every child: "[command.N]" holds child N's own distribution
    // set-up (N its receiver channel), so one channel can send what another one takes in.
    settings.MergeSection("command." + std::to_string(c), "command");
    // Written after the settings are loaded, so the server's audio rate replaces a configured one.
    settings.WriteInt("Receiver", "samplerateaud", audio_rate);
    if (settings.ReadString("command", "mode", "") != "receive") {
        std::string usage = CSettings::UsageText();
        for (size_t p; (p = usage.find("$EXECNAME")) != std::string::npos;) usage.replace(p, 9, drm_child_argv[0]);
        fprintf(stderr, "%s\n", usage.c_str());
        fflush(stderr);
        fprintf(stderr, "\n");
        fflush(stderr);
        norva_exit(0);
    }
    // Owns the ring reader when the caller gave no input; declared before rx, so it outlives the
    // receiver that points to it.
    std::unique_ptr<CAudioFileIn> ring;
    if (!input) {
        ring = std::make_unique<CAudioFileIn>(d);
        ring->SetFileName(settings.ReadString("command", "fileio", "drm.dat"));
        input = ring.get();
    }
    auto rx = std::make_unique<CDRMReceiver>(&settings);
    CSoundOutNorva out;
    rx->SetSoundInput(input);
    rx->SetSoundOutput(&out);
    rx->ApplySettings();
    rx->GetDataDecoder()->SetOutput(board_path("/tmp/norva.data"), DRM_rx_chan(), DRM_msg_encoded);
    CStatusIO status;
    for (;;) {
        // Polled often enough that a run command starts receiving without a noticeable wait.
        while (__atomic_load_n(&d->run, __ATOMIC_ACQUIRE) == 0) usleep(20000);
        if (rx->GetParameters()->iFrequency != -1) rx->SetFrequency(rx->GetParameters()->iFrequency);
        status.Enter(rx.get());
        rx->InitReceiverMode();
        rx->RestartAcquisition();
        // One pass runs even if the flag has cleared meanwhile. The controls are copied on each
        // pass, so changes apply without a restart.
        do {
            // The page's low-pass setting and the developer's override reach the decoder.
            CAudioSourceDecoder &ad = rx->AudioSourceDecoder;
            ad.iLpfControl = __atomic_load_n(&d->lpf, __ATOMIC_RELAXED);
            ad.bDevOverride = d->dbgUs != 0;
            for (int i = 0; i < 3; i++) ad.iDevParam[i] = d->p_i[i];
            rx->Run();
            status.Update(d);
        } while (__atomic_load_n(&d->run, __ATOMIC_ACQUIRE) != 0);
        status.Restart();
        rx->Stop();
        status.Leave();
    }
}
}  // namespace

void drm_child_run(int c, CSoundInInterface *input) {
    // Comes before serve(), where the sound output looks up its ring by drm_child_chan().
    drm_child_bind(c);
    try {
        CSettings settings;
        serve(c, input, settings);
    } catch (const CGenErr &e) {
        report(e.strError);
    } catch (const char *s) {
        report(s);
    } catch (const std::string &s) {
        report(s);
    }
}

void DRM_child_main(int index, int) { drm_child_run(index, nullptr); }
