// A logged-in session driven in-process: the control connection is a
// socketpair whose other end the test reads, the site's default strings are
// loaded, and the data path, the user's root and the configuration live in a
// temporary directory. The test fills uf and sets logged_in itself; the
// program offers no way to do so.
#pragma once

#include "accounts/state.h"
#include "accounts/userfile.h"
#include "base/config.h"
#include "base/conn.h"
#include "base/reply.h"
#include "base/state.h"
#include "base/strutil.h"
#include "protocol/state.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

class ControlSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        ctrl_conn.rsock = ctrl_conn.wsock = sv[0];
        peer = sv[1];
        qv_activate_buffer(&ctrl_conn, 1);
        strings_head = strings_tail = nullptr;   // earlier loads are leaked, not freed
        ASSERT_EQ(read_stringfile(QV_STRINGS_BIN), 0);

        char tmpl[] = "/tmp/qvsession.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        site = dir + "/site";
        std::filesystem::create_directories(site);
        std::filesystem::create_directories(dir + "/users");
        qv_strcpy(datapath, dir.c_str(), sizeof(datapath));
        qv_strcpy(home, site.c_str(), sizeof(home));
        qv_strcpy(currentdir, site.c_str(), sizeof(currentdir));

        cleanup_acl();
        clear_user_struct(&uf);
        qv_strcpy(uf.name, "alice", sizeof(uf.name));
        qv_strcpy(uf.groups[0], "staff", sizeof(uf.groups[0]));
        logged_in = 1;
        usecolor = 0;
        dolreplies = 1;
    }

    void TearDown() override
    {
        logged_in = 0;
        cleanup_acl();
        clear_user_struct(&uf);
        clear_user_struct(&ug);
        if (ctrl_conn.buffering)
            qv_activate_buffer(&ctrl_conn, 0);
        if (ctrl_conn.rsock >= 0)
            close(ctrl_conn.rsock);
        ctrl_conn.rsock = ctrl_conn.wsock = -1;
        if (peer >= 0)
            close(peer);
        strings_head = strings_tail = nullptr;
        datapath[0] = home[0] = currentdir[0] = '\0';
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // Everything the client has received since the last call.
    std::string received()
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

    int peer = -1;
    std::string dir;
    std::string site;
};

// What stringreply sends for string n with the code: earlier lines of the
// text as continued lines, the last formatted with the arguments, as a final
// line (numbered) or a continued one (numbered_cont). Texts pass the colour
// translator as replies do.
inline std::string numbered_lines(int code, str::id n, int continued, ...)
{
    const string_record* r = strings_head;
    while (r && r->id != static_cast<uint32_t>(n))
        r = r->next;
    if (!r)
        return "<no string " + std::to_string(n) + ">";
    static char out[8192];
    std::string lines;
    const string_line* l = r->lines;
    for (; l->next; l = l->next) {
        colorformat_to(out, l->text);
        lines += std::to_string(code) + "- " + out + "\r\n";
    }
    char text[8192];
    va_list ap;
    va_start(ap, continued);
    vsnprintf(text, sizeof(text), l->text, ap);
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
