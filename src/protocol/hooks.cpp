// Lower layers never include the ones above them; where they must reach a
// feature up there (showing a message file from a reply, loading the user's
// environment for a site program, the full logout, the actions on recorded
// signals), they call through a pointer that is set here.
#include "protocol/hooks.h"

#include "accounts/creditmove.h"
#include "accounts/rights.h"
#include "base/ending.h"
#include "base/state.h"
#include "files/accounting.h"
#include "files/dirops.h"
#include "protocol/signals.h"
#include "site/messages.h"
#include "site/nuke.h"

void install_layer_hooks()
{
    // dologout() in base ends every connection; settling the transfer, the
    // online slot and the user file needs every layer.
    set_logout_routine(logout_session);
    // Replies in base show message files, whose cookies only the site
    // services expand; user-written ones may not run programs.
    message_shower = show_message;
    user_message_shower = show_user_message;
    // The program runner in base gives every site program the user's
    // environment block, formatted from the user record (accounts).
    popen_environ_loader = load_environ;
    // Signals are recorded in base's waits; acting on them may end the
    // session or reload the configuration, which only this layer can.
    act_on_signals = act_on_recorded_signals;
    // A change of user files that a killed process left is settled by the
    // next taker of a user's lock (accounts); a nuke's parts need the nuke
    // log, which the site services write and read.
    set_credit_move_settler(CREDIT_MOVE_NUKE, settle_nuke_charge);
    set_credit_move_settler(CREDIT_MOVE_UNNUKE, settle_unnuke_refund);
    // A deletion cut by a kill is finished in the directory database and
    // the dupe file, which accounts, where it is found, cannot reach.
    set_credit_move_settler(CREDIT_MOVE_DELETE, settle_deletion);
    // An upload cut before its booking is booked in the directory database
    // too.
    set_credit_move_settler(CREDIT_MOVE_UPLOAD, settle_upload);
}
