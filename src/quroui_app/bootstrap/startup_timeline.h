// The serve start-up's timeline, for finding where its first milliseconds
// go: one DEBUG line "startup: stage reached" per stage (target
// "pellixcore::bootstrap::startup"), with the stage's name and
// `since_entry_ms`, the time since the process entry in milliseconds with
// microseconds. The first line also carries `cpu_before_entry_ms`, the CPU
// time the process had used when it entered main: the dynamic linking of
// its libraries and the static initialisers, which no line can time.
//
//   bootstrap::mark_process_entry();        // first thing in main
//   bootstrap::startup_stage("database open");
#pragma once

#include <string_view>

namespace pellixcore::bootstrap {

// Takes the entry instant and the CPU time used so far. Call once, first
// thing in main, while it is the only thread.
void mark_process_entry();

// Logs that the start-up reached `stage`. Any thread.
void startup_stage(std::string_view stage);

}  // namespace pellixcore::bootstrap
