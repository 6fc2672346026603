// Process entry: one daemon per control connection, started by the
// super-server with the socket on descriptors 0 and 1. main() settles who
// the client is, loads the site's settings, greets and runs the command loop,
// which it never leaves: every end goes through dologout().
#include "accounts/ipmask.h"
#include "accounts/password.h"
#include "accounts/state.h"
#include "accounts/userfile.h"
#include "base/addr.h"
#include "base/config.h"
#include "base/conn.h"
#include "base/ending.h"
#include "base/log.h"
#include "base/logcap.h"
#include "base/paths.h"
#include "base/reply.h"
#include "base/settings.h"
#include "base/state.h"
#include "base/strutil.h"
#include "base/tls.h"
#include "core/online.h"
#include "core/state.h"
#include "core/timers.h"
#include "files/dataaddr.h"
#include "files/dirlog.h"
#include "files/state.h"
#include "protocol/builtins.h"
#include "protocol/hooks.h"
#include "protocol/lexer.h"
#include "protocol/login.h"
#include "protocol/main.h"
#include "protocol/signals.h"
#include "protocol/state.h"
#include "site/messages.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>


#ifndef QORVEX_CHECKED_DIR
#define QORVEX_CHECKED_DIR "/run/qorvex"
#endif

// The site root of a configuration without "rootpath".
constexpr const char DEFAULT_ROOTPATH[] = "/qorvex";

// Command-line options only main() reads.
static int ident_timeout = 5;          // -I; below 1 means no ident query
static const char* config_path = nullptr;      // -r
static const char* strings_path = nullptr;     // -s



// A mapped IPv4 address becomes a plain IPv4 socket address, so every later
// comparison and bind sees one form.
static void renormalize(struct sockaddr_storage* addr, socklen_t* len, const char* text)
{
    if (strchr(text, ':'))
        return;
    struct addrinfo hints {};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    if (getaddrinfo(text, nullptr, &hints, &res) != 0)
        return;
    unsigned short port = addr->ss_family == AF_INET6
                              ? reinterpret_cast<sockaddr_in6*>(addr)->sin6_port
                              : reinterpret_cast<sockaddr_in*>(addr)->sin_port;
    memset(addr, 0, sizeof(*addr));
    memcpy(addr, res->ai_addr, res->ai_addrlen);
    *len = res->ai_addrlen;
    if (addr->ss_family == AF_INET)
        reinterpret_cast<sockaddr_in*>(addr)->sin_port = port;
    freeaddrinfo(res);
}

// Names the client (reverse lookup unless -n 0) into remote.host.
static void dolog(const struct sockaddr* addr, socklen_t len)
{
    int found = 0;
    if (resolve_dns != 0) {
        char name[NI_MAXHOST];
        for (int tries = 0; tries <= resolve_dns; ++tries) {
            int rc = getnameinfo(addr, len, name, sizeof(name), nullptr, 0, NI_NAMEREQD);
            if (rc == 0) {
                normalize_addr(name, remote.host, sizeof(remote.host));
                found = 1;
                break;
            }
            if (rc != EAI_AGAIN)
                break;
            if (tries < resolve_dns)
                sleep(3);
        }
    }
    if (!found)
        bounded_copy(remote.host, remote.ip, sizeof(remote.host));
    qvsetproctitle("%s: connected", remote.host);
    if (debug) {
        time_t now = time(nullptr);
        char when[32];
        ctime_r(&now, when);
        when[strcspn(when, "\n")] = '\0';
        syslog(LOG_INFO, "connection from %s at %s", remote.host, when);
    }
}

static void parse_options(int argc, char** argv)
{
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, ":vdebBxXlLmioI:n:t:T:u:r:s:")) != -1) {
        switch (c) {
        case 'v':
        case 'd': debug = 1; break;
        case 'b': port_bouncer = BOUNCER_OPTIONAL; break;
        case 'B': port_bouncer = BOUNCER_REQUIRED; break;
        case 'x': loglogins = IDENTS_HIDDEN; break;
        case 'X': loglogins = IDENTS_HIDDEN_ALL; break;
        case 'l': logging = LOGGING_EVENTS; break;
        case 'L': logging = LOGGING_DIRS; break;
        case 'e': euro = 1; break;
        case 'm': xferlog_msec = 1; break;
        case 'i': log_incoming_xfers = 1; break;
        case 'o': log_outbound_xfers = 1; break;
        case 'I':
            // "-I -x": the next word is an option, not the limit. Only a
            // separate word is handed back; "-I-x" stepped back would be read
            // again as itself, for ever.
            if (optarg[0] == '-') {
                ident_timeout = 0;
                if (optarg == argv[optind - 1])
                    --optind;
            } else {
                ident_timeout = atoi(optarg);
            }
            break;
        case 'n': resolve_dns = atoi(optarg); break;
        case 't':
            defaulttimeout = atoi(optarg);
            if (maxtimeout < defaulttimeout)
                maxtimeout = defaulttimeout;
            idle_timeout = defaulttimeout;
            break;
        case 'T':
            maxtimeout = atoi(optarg);
            if (defaulttimeout > maxtimeout)
                defaulttimeout = maxtimeout;
            idle_timeout = defaulttimeout;
            break;
        // Copied: the process title overwrites the argument area.
        case 'r': config_path = qv_strdup(optarg); break;
        case 's': strings_path = qv_strdup(optarg); break;
        case ':':
            if (optopt == 'I') {
                ident_timeout = 0;
                break;
            }
            errorlog("option -%c requires an argument", optopt);
            exit(1);
        case 'u':
        default:
            errorlog("unknown option -%c ignored", c == 'u' ? 'u' : optopt);
            break;
        }
    }
}

// The environment set_argument_area moves out of the title's way. environ
// points to it as well, but lives in the C library, where the leak check at
// exit does not look; the copy here keeps it reachable for that check.
static char** volatile moved_environ = nullptr;

static void set_argument_area(int argc, char** argv, char** envp)
{
    title_argv = argv;
    title_end = argv[0] + strlen(argv[0]);
    for (int i = 1; i < argc; ++i)
        if (argv[i] == title_end + 1)
            title_end = argv[i] + strlen(argv[i]);
    int count = 0;
    for (int i = 0; envp[i]; ++i, ++count)
        if (envp[i] == title_end + 1)
            title_end = envp[i] + strlen(envp[i]);

    // The title takes the environment's memory too: move the environment
    // out first, or every later getenv (TZ, OpenSSL's, the site programs')
    // would read blanks.
    auto** moved = static_cast<char**>(calloc(static_cast<size_t>(count) + 1, sizeof(char*)));
    if (!moved)
        exit(1);
    for (int i = 0; i < count; ++i)
        moved[i] = qv_strdup(envp[i]);
    moved_environ = moved;
    environ = moved;
}

static int address_matches_remote(const char* host)
{
    struct addrinfo hints {};
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0) {
        errorlog("Can't resolve '%s' from the bouncer_ip line", host);
        return 0;
    }
    int hit = 0;
    for (struct addrinfo* ai = res; ai && !hit; ai = ai->ai_next) {
        char text[46];
        if (getnormalizednameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof(text), nullptr, 0, 0) == 0 &&
            strcmp(text, remote.ip) == 0)
            hit = 1;
    }
    freeaddrinfo(res);
    return hit;
}

static void settle_identity()
{
    int is_bouncer = 0;
    if (port_bouncer) {
        config_entry* cursor = nullptr;
        config_entry* e = getaclentry("bouncer_ip", &cursor);
        for (int i = 0; e && e->args[i] && !is_bouncer; ++i)
            is_bouncer = address_matches_remote(e->args[i]);
        if (port_bouncer == BOUNCER_OPTIONAL && !is_bouncer)
            port_bouncer = BOUNCER_OFF;
    }
    int loopback = strcmp(ctrlip, "127.0.0.1") == 0 ||
                   strcmp(ctrlip, "0000:0000:0000:0000:0000:0000:0000:0001") == 0;
    if (port_bouncer && !loopback) {
        if (is_bouncer) {
            if (!get_idnt_from_bnc()) {
                errorlog("Bouncer did not specify IDNT user@host, rejecting.");
                dologout(0);
            }
            return;
        }
        errorlog("Connection from non-bouncer (%s): rejecting.", remote.ip);
        if (loglogins == IDENTS_HIDDEN_ALL)
            loginlog("Connection attempt from non-bouncer: disabled");
        else
            loginlog("Connection attempt from non-bouncer with -B used : %s", remote.ip);
        dologout(0);
    }
    if (ident_timeout < 1) {
        bounded_copy(remote.authuser, "*", sizeof(remote.authuser));
        return;
    }
    const char* answer = rfc931(&his_addr, &ctrl_addr, ident_timeout);
    if (strcasecmp(answer, "UNKNOWN") == 0) {
        bounded_copy(remote.authuser, "*", sizeof(remote.authuser));
    } else {
        ++sess.authenticated;
        bounded_copy(remote.authuser, answer, sizeof(remote.authuser));
    }
}

static int count_stat_sections()
{
    int n = 0;
    config_entry* cursor = nullptr;
    for (config_entry* e = getaclentry("stat_section", &cursor); e; e = getaclentry("stat_section", &cursor)) {
        if (!e->args[0] || !e->args[1])
            break;
        ++n;
    }
    return n;
}

static int valid_ip_matches()
{
    config_entry* cursor = nullptr;
    config_entry* e = getaclentry("valid_ip", &cursor);
    if (!e)
        return 1;
    for (int i = 0; e->args[i]; ++i) {
        struct addrinfo hints {};
        hints.ai_flags = AI_NUMERICHOST;
        hints.ai_socktype = SOCK_STREAM;
        struct addrinfo* res = nullptr;
        if (getaddrinfo(e->args[i], nullptr, &hints, &res) != 0)
            continue;
        char text[46];
        int hit = getnormalizednameinfo(res->ai_addr, res->ai_addrlen, text, sizeof(text), nullptr, 0, 0) == 0 &&
                  strcmp(text, ctrlip) == 0;
        freeaddrinfo(res);
        if (hit)
            return 1;
    }
    return 0;
}

static void refuse_unlisted_client()
{
    if (validip(remote.host, remote.ip, remote.authuser))
        return;
    // The ident answer and a bouncer's host name are the client's text.
    char user_shown[LOG_TEXT_SIZE], host_shown[LOG_TEXT_SIZE];
    escape_for_log(user_shown, sizeof(user_shown), remote.authuser);
    escape_for_log(host_shown, sizeof(host_shown), remote.host);
    if (port_bouncer && !sess.bncused) {
        if (loglogins == IDENTS_HIDDEN_ALL)
            loginlog("Connection attempt from non-bouncer: disabled");
        else
            loginlog("Connection attempt from non-bouncer: %s@%s (%s)", user_shown, host_shown, remote.ip);
    }
    if (loglogins == IDENTS_HIDDEN_ALL)
        loginlog("disabled@disabled (disabled): connection refused: ident@ip not added to any users.");
    else
        loginlog("%s@%s (%s): connection refused: ident@ip not added to any users.", user_shown, host_shown,
                 remote.ip);
    dologout(0);
}

static void show_banner()
{
    const char* banner = get_from_acl("banner", nullptr);
    if (banner && *banner)
        show_configured_message(220, "banner", banner);
}

// The two ends of the control connection, normalised; started from a
// terminal there is no peer, and the daemon says what it is and stops.
static void learn_addresses(const char* argv0)
{
    his_addr_len = sizeof(his_addr);
    if (getpeername(0, reinterpret_cast<sockaddr*>(&his_addr), &his_addr_len) < 0) {
        printf("%s\n\n", GetQvVersion());
        printf("This application cannot be executed from commandline, you have to use inetd.\n\n");
        exit(1);
    }
    getnormalizednameinfo(reinterpret_cast<sockaddr*>(&his_addr), his_addr_len, remote.ip, sizeof(remote.ip),
                          nullptr, 0, 0);
    renormalize(&his_addr, &his_addr_len, remote.ip);

    ctrl_addr_len = sizeof(ctrl_addr);
    if (getsockname(0, reinterpret_cast<sockaddr*>(&ctrl_addr), &ctrl_addr_len) < 0) {
        errorlog("getsockname (%s): %m", argv0);
        exit(1);
    }
    qv_set_proto_options(0, 1, 0, ctrl_addr.ss_family);
    getnormalizednameinfo(reinterpret_cast<sockaddr*>(&ctrl_addr), ctrl_addr_len, ctrlip, sizeof(ctrlip),
                          nullptr, 0, 0);
    renormalize(&ctrl_addr, &ctrl_addr_len, ctrlip);
}

// Handlers, hooks, urgent data on the control socket, the first log line and
// the per-connection defaults, up to a buffered control connection.
static void set_up_process()
{
    if (!freopen("/dev/null", "w", stderr))
        errorlog("freopen /dev/null: %m");
    install_signal_handlers();
    install_layer_hooks();

    int on = 1;
    if (setsockopt(0, SOL_SOCKET, SO_OOBINLINE, &on, sizeof(on)) < 0)
        errorlog("setsockopt (SO_OOBINLINE): %m");
    if (fcntl(0, F_SETOWN, getpid()) < 0)
        errorlog("fcntl F_SETOWN: %m");

    dolog(reinterpret_cast<sockaddr*>(&his_addr), his_addr_len);

    // Seeded from the kernel: daemons started in the same second, as under a
    // burst of connections, would otherwise draw the same passive ports and
    // the same prune draws. The time and the process id only where the
    // kernel has no random bytes to give yet.
    unsigned seed;
    if (getrandom(&seed, sizeof(seed), GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(seed)))
        seed = static_cast<unsigned>(time(nullptr)) ^ (static_cast<unsigned>(getpid()) << 16);
    srandom(seed);
    yyerrorcalled = 0;
    reset_transfer_record();
    reset_data_settings();
    gethostname(hostname, sizeof(hostname));
    hostname[sizeof(hostname) - 1] = '\0';

    qv_attach_ctrl_conn();
    qv_activate_buffer(&ctrl_conn, 1);

    // Connected now: past the change of root syslog is reached only through
    // a connection made before it. Named, since the C library would name
    // the lines after the program's first argument, which the title is.
    if (debug)
        openlog("[qorvex]", LOG_PID | LOG_NDELAY, LOG_DAEMON);
    else
        openlog("qorvex", LOG_PID | LOG_NDELAY, LOG_DAEMON);

    init_user(&uf);
    init_user(&ug);
}

static const char* config_file()
{
    return config_path ? config_path : "/etc/qorvex.conf";
}

// A refusal that comes of the site root says so first: a configuration
// without "rootpath", or a site root that is not there, otherwise reads as a
// missing strings file or a failed change of root.
static void explain_site_root(int code)
{
    const char* rootpath = get_from_acl("rootpath", nullptr);
    int fd = open(rootpath ? rootpath : DEFAULT_ROOTPATH, O_PATH | O_DIRECTORY | O_CLOEXEC);
    char why[256] = "";
    if (fd >= 0)
        close(fd);
    else
        snprintf(why, sizeof(why), ", which cannot be opened: %s", strerror(errno));
    if (!rootpath) {
        lreply_always(code, "No rootpath is set in %s: the site root is taken as %s%s.", config_file(),
                      DEFAULT_ROOTPATH, why);
        errorlog("No rootpath is set in %s: the site root is taken as %s%s", config_file(), DEFAULT_ROOTPATH, why);
    } else if (why[0]) {
        lreply_always(code, "rootpath %s in %s names the site root%s.", rootpath, config_file(), why);
        errorlog("rootpath %s in %s names the site root%s", rootpath, config_file(), why);
    }
}

// The change of root and every step after it need root: started as
// another user by the super-server, the daemon says so rather than failing
// at the first step that needs it.
static void refuse_unprivileged_start()
{
    uid_t uid = geteuid();
    if (uid == 0)
        return;
    reply(530, "qorvex runs as uid %u, not as root, and cannot serve the site.", static_cast<unsigned>(uid));
    errorlog("qorvex runs as uid %u, not as root: the super-server must start it as root, which it needs to change "
             "root into the site and to take each user's ids",
             static_cast<unsigned>(uid));
    dologout(0);
}

// What the client is told beside the refusal of a TLS set-up.
static void explain_tls_failure()
{
    if (*tls_setup_failure())
        lreply_always(530, "%s", tls_setup_failure());
}

// The configuration, the client's identity, the strings and TLS, each
// refused with its own reply; the site root that they name comes back.
static const char* read_site_files()
{
    refuse_unprivileged_start();
    const char* conf = config_file();
    if (!readacl(conf)) {
        reply(530, "Error reading config file %s", conf);
        errorlog("Error reading config file");
        dologout(0);
    }
    const char* rootpath = get_from_acl("rootpath", DEFAULT_ROOTPATH);
    log_site_before_root(rootpath, get_from_acl("datapath", "/ftp-data"),
                         static_cast<time_t>(get_from_acl_numeric("timezone", 0)) * 3600);

    settle_identity();

    char stringfile[4096];
    if (strings_path)
        qv_strcpy(stringfile, strings_path, sizeof(stringfile));
    else
        qv_sprintf(stringfile, sizeof(stringfile), "%s/bin/qvstrings.bin", rootpath);
    if (read_stringfile(stringfile) != 0) {
        explain_site_root(530);
        reply(530, "Couldn't load strings file %s", stringfile);
        errorlog("Couldn't load strings file %s", stringfile);
        dologout(0);
    }

    if (tls_set_config(QORVEX_CHECKED_DIR) != 0) {
        explain_tls_failure();
        stringreply(530, str::tls_setup_failed, 0);
        dologout(0);
    }
    if (seed_PRNG() != 0) {
        stringreply(530, str::random_seed_failed, 0);
        errorlog("Wasn't able to properly seed the PRNG! Please report this problem...");
        dologout(0);
    }
    if (tls_init() != 0) {
        explain_tls_failure();
        stringreply(530, str::tls_setup_failed, 0);
        dologout(0);
    }

    if (count_stat_sections() > MAX_SECTIONS) {
        stringreply(530, str::too_many_stat_sections, 0);
        errorlog("too many stat_sections in config file!!!");
        dologout(0);
    }
    if (!valid_ip_matches()) {
        stringreply(530, str::address_not_accepted, 0);
        errorlog("Invalid site IP (valid_ip set to another interface)");
        dologout(0);
    }

    return rootpath;
}

// The reload that SIGHUP asks for reads its file inside the site root: a
// path that only made sense before the change of root would keep every
// reload from working, which the operator learns at start rather than at
// the first SIGHUP.
static void check_reload_path()
{
    const char* path = get_from_acl("reload_config", nullptr);
    if (!path)
        return;
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    const char* why = nullptr;
    if (fd < 0)
        why = strerror(errno);
    else if (fstat(fd, &st) < 0)
        why = strerror(errno);
    else if (!S_ISREG(st.st_mode))
        why = "not a regular file";
    if (fd >= 0)
        close(fd);
    if (why)
        errorlog("WARNING: reload_config %s cannot be read inside the site root (%s): a SIGHUP will keep the "
                 "running configuration",
                 path, why);
}

// Why a folder or file that start-up needs cannot be used, or null.
static const char* unusable(const char* path, mode_t type)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return strerror(errno);
    return (st.st_mode & S_IFMT) == type ? nullptr : type == S_IFDIR ? strerror(ENOTDIR) : "not a regular file";
}

// The site's logs, users and texts live under the data path: without it
// every client would be turned away without a word, and nothing logged.
// Said to syslog, which start-up still writes to, and to the client.
static void check_datapath(const char* rootpath)
{
    const char* why = unusable(datapath, S_IFDIR);
    if (!why)
        return;
    reply(530, "datapath %s in the site root %s cannot be used: %s.", datapath, rootpath, why);
    errorlog("datapath %s in the site root %s cannot be used: %s", datapath, rootpath, why);
    dologout(0);
}

// Without its logs folder the site loses every log line without a trace,
// the refusals of clients among them: said to syslog, the one log left.
static void check_logs_folder()
{
    char logs[sizeof(datapath) + 8];
    snprintf(logs, sizeof(logs), "%s/logs", datapath);
    if (const char* why = unusable(logs, S_IFDIR))
        errorlog("datapath %s: the folder of the site's logs %s cannot be used: %s; log lines are lost", datapath,
                 logs, why);
}

// Without the account files every login fails as for an unknown user; the
// error log names the file instead.
static void check_account_files()
{
    if (const char* why = unusable(pwd_path, S_IFREG))
        errorlog("pwd_path %s in the site root cannot be read: %s; no account can log in", pwd_path, why);
    if (const char* why = unusable(grp_path, S_IFREG))
        errorlog("grp_path %s in the site root cannot be read: %s", grp_path, why);
}

// Changes root into the site, reads the settings found there, admits the
// client and claims its slot of the online table, showing the banner on the
// way unless implicit TLS holds it back.
static void enter_site(const char* rootpath)
{
    getpasvname();

    // Past the change of root the site's files are reached as they are.
    log_site_root_done();
    if (chroot(rootpath) < 0 || chdir("/") < 0) {
        explain_site_root(530);
        stringreply(530, str::chroot_failed, 0);
        errorlog("Chroot failed. Bad rootpath in qorvex.conf?");
        dologout(-1);
    }

    read_datapath_setting();
    check_datapath(rootpath);
    check_logs_folder();
    logging_initialized = 1;
    read_path_settings();
    check_account_files();
    warn_unknown_keywords();
    check_reload_path();

    refuse_unlisted_client();

    init_shm();
    attach_dirlog_cache();
    read_limit_settings();
    // Under implicit TLS the banner waits for the handshake.
    if (!ftps)
        show_banner();
    read_remaining_settings();
    read_cscripts();
    read_port_settings();

}

// The implicit TLS handshake with its held-back banner, then the 220 line.
static void greet()
{
    // From here on the client speaks; until he logs in he is nobody the
    // site could hold to account for what he makes the daemon log.
    constexpr int PRELOGIN_LOG_LINES = 20;
    constexpr size_t PRELOGIN_LOG_TEXT = 512;
    log_cap_client(PRELOGIN_LOG_LINES, PRELOGIN_LOG_TEXT);
    if (ftps) {
        char errbuf[4096];
        if (tls_accept_ctrl(errbuf, sizeof(errbuf)) != 0) {
            errorlog("Failed TLS negotiation on control channel, disconnected. (%s)", errbuf);
            dologout(0);
        }
        sess.tls_on_ctrl = 1;
        dsettings.tls_on_data = 1;
        online_set_ssl(ONLINE_SSL_CTRL_DATA);
        // Held back until now: nothing may go out in clear before the handshake.
        show_banner();
    }

    const char* prompt = get_from_acl("login_prompt", nullptr);
    const char* sitename = get_from_acl("sitename_long", nullptr);
    if (prompt)
        reply(220, "%s", prompt);
    else if (sitename)
        reply(220, "%s (%s) ready.", sitename, GetQvVersion());
    else
        reply(220, "FTP (%s) ready.", GetQvVersion());

}

// Run before the libraries' own initialisers, the earliest moment a program
// can act: an operator who signals every daemon to reload reaches new ones
// in their first milliseconds too.
static void hold_early_signals(int, char**, char**)
{
    hold_signals_until_handled();
}
[[gnu::used, gnu::section(".preinit_array")]] static void (*early_signal_hold)(int, char**, char**) =
    hold_early_signals;

int main(int argc, char** argv, char** envp)
{
    memset(environ_block, 0, sizeof(environ_block));
    qv_assert(1 == fileno(stdout));
    qv_assert(0 == fileno(stdin));

    tls_preinit();
    learn_addresses(argv[0]);
    set_argument_area(argc, argv, envp);
    parse_options(argc, argv);
    set_up_process();
    enter_site(read_site_files());
    greet();

    sess.logintime = time(nullptr) + zonecorr;
    idle_timeout = logintimeout;
    install_toolong();  // the login alarm: it counts from here until login
    alarm(static_cast<unsigned>(logintimeout));
    defhomedir[0] = '\0';

    command_loop();
}
