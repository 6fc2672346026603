// Lower layers never include the ones above them; where they must reach a
// feature up there (showing a message file from a reply, loading the user's
// environment for a site program, the full logout, the watchdog's poll of the
// control connection, the actions on recorded signals), they call through a
// pointer that is set here.
#include "protocol/hooks.h"

#include "accounts/rights.h"
#include "accounts/state.h"
#include "base/ending.h"
#include "base/state.h"
#include "core/online.h"
#include "core/state.h"
#include "files/pump.h"
#include "files/state.h"
#include "protocol/signals.h"
#include "protocol/state.h"
#include "site/cookies.h"
#include "site/messages.h"
#include "site/wipe.h"

void install_layer_hooks()
{
    set_logout_routine(logout_session);
    message_shower = show_message;
    user_message_shower = show_user_message;
    statline_sender = send_statline;
    new_row_sender = send_new_row;
    totals_shower = show_bytes;
    description_shower = display_file;
    popen_environ_loader = load_environ;
    online_group_count = howmanygrp;
    watchdog_poll = check_for_cmd;
    act_on_signals = act_on_recorded_signals;
}
