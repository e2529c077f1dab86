/*
 * Runs the host daemon until SIGTERM, SIGINT or SIGHUP arrives, then stops it. The signals are
 * blocked before the daemon's threads exist, so those threads inherit the mask and only this
 * thread's sigwait takes them.
 */
#include "platform/fileprovider/host/DaemonProgram.h"

#include <pthread.h>
#include <signal.h>

#include <exception>
#include <iostream>

#include "platform/fileprovider/host/AllocatorTrim.h"

namespace nimbuscrate::fp::host {

int runDaemonProgram(const std::string& program, const HostDaemon::Options& options, bool announceSocket) {
    AllocatorTrim::boundArenas();  // before the daemon's threads start
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    // Blocked in every thread; this thread waits for them below.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A write to a closed socket then fails with EPIPE instead of ending the process.
    signal(SIGPIPE, SIG_IGN);

    HostDaemon daemon(options);
    try {
        daemon.start();
    } catch (const std::exception& error) {
        std::cerr << program << ": " << error.what() << "\n";
        // A failed start exits with status 1; a stop by signal exits with 0.
        return 1;
    }
    if (announceSocket) {
        std::cerr << program << ": serving the control channel at " << daemon.socketPath().string() << "\n";
    }
    int received = 0;
    sigwait(&stopSignals, &received);
    daemon.stop();
    return 0;
}

}  // namespace nimbuscrate::fp::host
