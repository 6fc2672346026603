// The sanitizers' options, compiled into every program of a build made with
// -DQORVEX_SANITIZE=ON, so that a run by hand, by the tests or by the demo
// checks the same: every finding ends the process, leaks included. The
// *SAN_OPTIONS variables of the environment add to these (the end-to-end
// tests give each daemon a report directory that way).
extern "C" {

const char* __asan_default_options()
{
    return "detect_leaks=1:halt_on_error=1:strict_init_order=1";
}

const char* __lsan_default_options()
{
    return "report_objects=1";
}

const char* __ubsan_default_options()
{
    return "halt_on_error=1:print_stacktrace=1";
}

}
