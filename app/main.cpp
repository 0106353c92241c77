// Entry of the client: one instance per login session, then the process's
// whole life in RunNorvShare.

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "app/ProcessSteps.h"
#include "app/RunNorvShare.h"
#include "app/SingleInstance.h"
#include "platform/Sound.h"
#include "voice_engine/PulseSoundSink.h"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    BlockEndSignals();
    const std::vector<std::string> args(argv + 1, argv + argc);
    // The launch link's query would otherwise stay in view of every user
    // for the whole meeting.
    HideSecretArguments(argc, argv);
    if (!CheckSingleInstance(JoinCommandLine(args))) return kExitHandedOver;
    // The program's sounds go to the sound server, when there is one.
    plat::sound::SetSink(std::make_shared<norv::voice::PulseSoundSink>());
    ProcessSteps steps;
    const int status = RunNorvShare(steps, args);
    plat::sound::SetSink(nullptr);
    return status;
}
