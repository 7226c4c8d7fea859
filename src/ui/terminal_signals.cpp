#include "ui/terminal_signals.h"

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

namespace {

int signalPipe[2] = {-1, -1};
volatile std::sig_atomic_t notedSignal = 0;

// Only a write is safe inside a signal handler; the notifier does the rest on the loop.
void OnSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] ssize_t ignored = write(signalPipe[1], &byte, 1);
}

void NoteSignal(int number)
{
    notedSignal = number;
}

void CatchTerminalSignals(void (*handler)(int), int flags)
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    for (int number : {SIGINT, SIGTERM, SIGHUP})
        sigaction(number, &action, nullptr);
}

} // namespace

void HandleTerminalSignals(std::function<void()> onSignal)
{
    if (signalPipe[0] >= 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return;
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, [onSignal = std::move(onSignal)] {
        char byte;
        if (read(signalPipe[0], &byte, 1) == 1)
            onSignal();
    });
    CatchTerminalSignals(OnSignal, SA_RESTART);
}

void NoteTerminalSignals()
{
    // Not restarted: a progress line blocked on a stopped terminal gives up, so the job goes
    // on to see the signal. Once only: the next one has its usual effect.
    CatchTerminalSignals(NoteSignal, SA_RESETHAND);
}

int TerminalSignalNoted()
{
    return notedSignal;
}
