// The daemon's control connection driven in-process: ctrl_conn is one end of
// a socketpair, buffered as after start-up, and the test reads the other end
// as the client would. ControlConnection<Base> adds it to any fixture;
// ControlSession is a logged-in session over it. The strings table the
// replies read is emptied before and freed after each test.
#pragma once

#include "resets.h"

#include "accounts/state.h"
#include "accounts/userfile.h"
#include "base/config.h"
#include "base/conn.h"
#include "base/paths.h"
#include "base/reply.h"
#include "base/settings.h"
#include "base/state.h"
#include "base/strutil.h"
#include "base/tls.h"
#include "protocol/state.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

// Frees the loaded strings table; the loader only ever appends to it.
inline void free_strings_table()
{
    free(strings_text);
    free(strings);
    strings_text = nullptr;
    strings = nullptr;
    strings_count = 0;
}

// Loads a strings file in place of the table loaded before; read_stringfile's result.
inline int load_strings(const std::string& path)
{
    free_strings_table();
    return read_stringfile(path.c_str());
}

// Makes the descriptors the daemon's control connection, buffered as main()
// leaves it.
inline void attach_control_connection(int rsock, int wsock)
{
    ctrl_conn.rsock = rsock;
    ctrl_conn.wsock = wsock;
    qv_activate_buffer(&ctrl_conn, 1);
}

template <class Base = ::testing::Test>
class ControlConnection : public Base {
protected:
    // On descriptors 0 and 1, as the super-server leaves the connection, for
    // the code that insists on them (the control handshake). The test's own
    // standard output is then the socket until close_control_connection().
    explicit ControlConnection(bool on_standard_descriptors = false)
        : standard_descriptors(on_standard_descriptors)
    {
    }

    void SetUp() override
    {
        Base::SetUp();
        if (this->HasFatalFailure())
            return;
        free_strings_table();
        open_control_connection();
    }

    void open_control_connection()
    {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        peer = sv[1];
        if (standard_descriptors) {
            fflush(stdout);
            saved0 = dup(0);
            saved1 = dup(1);
            ASSERT_GE(saved0, 0);
            ASSERT_GE(saved1, 0);
            dup2(sv[0], 0);
            dup2(sv[0], 1);
            close(sv[0]);
            attach_control_connection(0, 1);
        } else {
            attach_control_connection(sv[0], sv[0]);
        }
    }

    void TearDown() override
    {
        close_control_connection();
        if (peer >= 0)
            close(peer);
        peer = -1;
        free_strings_table();
        Base::TearDown();
    }

    // Ends the daemon's side (its TLS session too) and puts back the test's
    // standard descriptors. TearDown calls it; a test on the standard
    // descriptors calls it before its checks, so that failures are seen.
    void close_control_connection()
    {
        if (ctrl_conn.buffering)
            qv_activate_buffer(&ctrl_conn, 0);
        if (ctrl_conn.ssl)
            tls_close_session(&ctrl_conn);
        if (saved0 >= 0) {
            dup2(saved0, 0);
            dup2(saved1, 1);
            close(saved0);
            close(saved1);
            saved0 = saved1 = -1;
        } else if (ctrl_conn.rsock >= 0) {
            close(ctrl_conn.rsock);
        }
        ctrl_conn.rsock = ctrl_conn.wsock = -1;
    }

    // A new connection in place of this one: a logout shuts the socket down,
    // and one run in a death test shuts it for this process too.
    void reconnect()
    {
        close_control_connection();
        close(peer);
        peer = -1;
        open_control_connection();
    }

    // Everything the client has received since the last call, once what
    // the daemon queued has gone out as it goes before the next command is read.
    std::string received()
    {
        if (ctrl_conn.buffering && ctrl_conn.wbio)
            reply_flush();
        return received_so_far();
    }

    // What has left the daemon's buffer since the last call, and nothing more.
    std::string received_so_far()
    {
        std::string out;
        char buf[65536];
        for (;;) {
            ssize_t n = recv(peer, buf, sizeof(buf), MSG_DONTWAIT);
            if (n <= 0)
                break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }

    int peer = -1;                   // the client's end

private:
    bool standard_descriptors;
    int saved0 = -1;
    int saved1 = -1;
};

// A logged-in session: the site's default strings are loaded, and the data
// path, the user's root and the configuration live in a temporary directory.
// The test fills uf and sets logged_in itself; the program offers no way to
// do so. The file service's records start and end each test as a new
// connection starts them.
class ControlSession : public ControlConnection<> {
protected:
    void SetUp() override
    {
        ControlConnection::SetUp();
        if (HasFatalFailure())
            return;
        reset_file_records();
        ASSERT_EQ(load_strings(QV_STRINGS_BIN), 0);

        char tmpl[] = "/tmp/qvsession.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        site = dir + "/site";
        std::filesystem::create_directories(site);
        std::filesystem::create_directories(dir + "/users");
        qv_strcpy(datapath, dir.c_str(), sizeof(datapath));
        // The account databases of the session are its own: a command under
        // test must never reach the machine's /etc/passwd or /etc/group.
        saved_pwd_path = pwd_path;
        saved_grp_path = grp_path;
        qv_strcpy(pwd_path, (dir + "/etc/passwd").c_str(), sizeof(pwd_path));
        qv_strcpy(grp_path, (dir + "/etc/group").c_str(), sizeof(grp_path));
        qv_strcpy(home, site.c_str(), sizeof(home));
        qv_strcpy(currentdir, site.c_str(), sizeof(currentdir));

        cleanup_acl();
        clear_user_struct(&uf);
        qv_strcpy(uf.name, "alice", sizeof(uf.name));
        qv_strcpy(uf.groups[0], "staff", sizeof(uf.groups[0]));
        sess.logged_in = 1;
        usecolor = 0;
        dolreplies = 1;
    }

    void TearDown() override
    {
        reset_session_record();
        reset_file_records();
        cleanup_acl();
        clear_user_records();
        datapath[0] = home[0] = currentdir[0] = '\0';
        if (!saved_pwd_path.empty()) {
            qv_strcpy(pwd_path, saved_pwd_path.c_str(), sizeof(pwd_path));
            qv_strcpy(grp_path, saved_grp_path.c_str(), sizeof(grp_path));
        }
        if (!dir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
        ControlConnection::TearDown();
    }

    // Writes a file below the temporary directory; returns its path.
    std::string write_file(const std::string& rel, const std::string& text)
    {
        std::string path = dir + "/" + rel;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        FILE* f = fopen(path.c_str(), "w");
        EXPECT_NE(f, nullptr) << path;
        if (f) {
            fputs(text.c_str(), f);
            fclose(f);
        }
        return path;
    }

    // Replaces the configuration with the text.
    void config(const std::string& text)
    {
        cleanup_acl();
        ASSERT_EQ(readacl(write_file("qorvex.conf", text).c_str()), 1);
    }

    std::string dir;
    std::string saved_pwd_path, saved_grp_path;
    std::string site;
};

// What stringreply sends for string n with the code: earlier lines of the
// text as continued lines, the last formatted with the arguments, as a final
// line (numbered) or a continued one (numbered_cont). Texts pass the colour
// translator as replies do.
inline std::string numbered_lines(int code, str::id n, int continued, ...)
{
    const string_record* r = nullptr;
    for (size_t i = 0; i < strings_count && !r; ++i)
        if (strings[i].id == static_cast<uint32_t>(n))
            r = &strings[i];
    if (!r)
        return "<no string " + std::to_string(n) + ">";
    static char out[8192];
    std::string lines;
    const char* l = r->first;
    for (uint32_t i = 1; i < r->count; ++i, l = next_string_line(l)) {
        colorformat_to(out, l);
        lines += std::to_string(code) + "- " + out + "\r\n";
    }
    char text[8192];
    va_list ap;
    va_start(ap, continued);
    vsnprintf(text, sizeof(text), l, ap);
    va_end(ap);
    colorformat_to(out, text);
    return lines + std::to_string(code) + (continued ? "- " : " ") + out + "\r\n";
}

template <typename... Args>
std::string numbered(int code, str::id n, Args... args)
{
    return numbered_lines(code, n, 0, args...);
}

template <typename... Args>
std::string numbered_cont(int code, str::id n, Args... args)
{
    return numbered_lines(code, n, 1, args...);
}
