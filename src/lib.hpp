#pragma once

namespace tarnowick {

// Starts the program: builds the shared state, the command table and the window, and runs
// the event loop on the calling thread. Does not return while the window is open.
void run();

}  // namespace tarnowick
