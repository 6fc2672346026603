// The signal handlers and the full logout routine that dologout() runs.
#pragma once

// Installs every handler of the daemon and builds block_sigmask.
void install_signal_handlers();

// The full logout that dologout() runs once installed: the site lock, the
// transfer, the online slot and the user records, then the base's teardown.
[[noreturn]] void logout_session(int status);
