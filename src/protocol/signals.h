// The signal handlers and the full logout routine that dologout() runs.
#pragma once

// Installs every handler of the daemon and builds block_sigmask.
void install_signal_handlers();
// Acts on what the handlers recorded: a terminating signal, a lost
// connection, the idle time-out; each ends the connection. During the logout
// it only stops the remaining writes from waiting on the client. Installed
// as act_on_signals. A reload (SIGHUP) waits for the command reader.
void act_on_recorded_signals();

// The full logout that dologout() runs once installed: the site lock, the
// transfer, the online slot and the user records, then the base's teardown.
[[noreturn]] void logout_session(int status);
