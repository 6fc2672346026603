// The reset of the client's record.
#include "base/remote.h"

#include "base/state.h"

void reset_remote_record()
{
    remote = remote_record{};
    remote.authuser[0] = '*';
}
