// The signal handlers and the full logout routine that dologout() runs.
#pragma once

// Holds every signal but those of a fault, from the first moment of the
// process: before the handlers stand, a SIGHUP's default action would end
// the connection it only asks to reload, and another signal would end it
// without its log line.
void hold_signals_until_handled();
// Installs every handler of the daemon and builds block_sigmask, then lets
// the held signals in.
void install_signal_handlers();
// Acts on what the handlers recorded: a terminating signal, a lost
// connection, the idle time-out; each ends the connection. During the logout
// it only stops the remaining writes from waiting on the client. Installed
// as act_on_signals. A reload (SIGHUP) waits for the command reader.
void act_on_recorded_signals();

// The full logout that dologout() runs once installed: the site lock, the
// transfer, the online slot and the user records, then the base's teardown.
[[noreturn]] void logout_session(int status);
