// SIGTERM (a desktop logout, `kill`) and SIGINT (Ctrl+C in a terminal), caught from the first
// moment of the process: left to their default action they end it with status 143 or 130 before
// the main loop exists to close the application, and they would tear it down while WebKit is
// still starting its processes. Caught, a signal waits on a descriptor until the main loop reads
// it, or the loop's owner sees it before starting and ends at once.
#pragma once

namespace kestro {

// Installs the handlers of both signals and unblocks them, so that one held back until now (the
// launcher blocks them) arrives; later calls do nothing. Call it first thing in main: until then
// either signal ends the process, unless blocked. A signal handled here also puts both back to
// their default action, so that a second one ends the process at once. Fails only when the
// process cannot make a pipe, which is then a fatal stop.
void catch_quit_signals();

// True once SIGTERM or SIGINT has arrived. Any thread.
[[nodiscard]] bool quit_signal_received();

// Turns readable when the first quit signal arrives and stays so; -1 before catch_quit_signals().
// Nothing should read it.
[[nodiscard]] int quit_signal_fd();

}  // namespace kestro
