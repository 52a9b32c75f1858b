// The signals that steer a stream while it plays: SIGUSR1 marks an event (a network move, say),
// SIGTERM and SIGINT end the stream with its summary.
#pragma once

namespace gamestandin {

void catchStreamSignals();
// True once per SIGUSR1 received since the last call.
bool takeMark();
bool stopRequested();

}  // namespace gamestandin
