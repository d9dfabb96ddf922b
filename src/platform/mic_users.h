#pragma once
// Which other applications are capturing a microphone now (call detection).
//
// One header, two implementations chosen at link time: PulseAudio
// (platform/pulse) and the test double (platform/fake).

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// The identifiers of the applications whose capture of a real input device
// (not a monitor of an output) is running, in the server's order: the id an
// application gives itself when it gives one, else the name of its
// executable. This process (by connection and by `own_pid`) and the sound
// server's internal streams are left out. Empty on any failure of the query.
// Any thread; takes a few milliseconds.
std::vector<std::string> apps_on_mic(uint32_t own_pid);  // backend

}  // namespace platform
