// Top lists of users and groups by transfer statistics, and the traffic table.
#pragma once

// The top list of the kind (1 to 17) with its arguments (count, section,
// "=group"); continued lines, the caller ends the reply.
void site_stats(int code, int kind, const char* arg);
// SITE TRAFFIC.
void site_traffic(int code);
