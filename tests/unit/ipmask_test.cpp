// Address text in its normal forms and network (CIDR) matching for IPv4 and
// IPv6; user masks, mask files, validip and the "secure_ip" policy.
#include "control_session.h"

#include "accounts/ipmask.h"
#include "accounts/state.h"
#include "accounts/userfile.h"
#include "base/addr.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Runs normalize_addr with a 128-byte buffer, large enough for every case here, and copies its
// result into a string.
std::string normalized(const char* text)
{
    char buf[128];
    return normalize_addr(text, buf, sizeof(buf));
}

// IPv4 stays as it is. An IPv4-mapped IPv6 address becomes dotted IPv4, in either letter case and
// with its ident kept. Other IPv6 becomes eight lower-case groups of four digits; a trailing "*"
// or a "/width" is kept. A bad hex digit, nine groups, or a "::" that would give more than eight
// groups or appears twice yields the failure mask "*@".
TEST(NormalizeAddr, GivesNormalForms)
{
    struct norm_case {
        const char* text;
        const char* want;
    };
    const norm_case cases[] = {
        {"10.1.2.3", "10.1.2.3"},
        {"joe@10.1.2.3", "joe@10.1.2.3"},
        {"::FFFF:10.0.0.1", "10.0.0.1"},
        {"::ffff:10.0.0.1", "10.0.0.1"},
        {"joe@::ffff:10.0.0.1", "joe@10.0.0.1"},
        {"2001:DB8::1", "2001:0db8:0000:0000:0000:0000:0000:0001"},
        {"::1", "0000:0000:0000:0000:0000:0000:0000:0001"},
        {"::", "0000:0000:0000:0000:0000:0000:0000:0000"},
        {"fe80::", "fe80:0000:0000:0000:0000:0000:0000:0000"},
        {"1:2:3:4:5:6:7:8", "0001:0002:0003:0004:0005:0006:0007:0008"},
        {"1:2:3::6:7:8", "0001:0002:0003:0000:0000:0006:0007:0008"},
        {"1:2:3:4:5:6:7::", "0001:0002:0003:0004:0005:0006:0007:0000"},
        {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:0db8:0000:0000:0000:0000:0000:0001"},
        {"joe@2001:db8::1", "joe@2001:0db8:0000:0000:0000:0000:0000:0001"},
        {"2001:db8:*", "2001:0db8:*"},
        {"2001:db8::/32", "2001:0db8:0000:0000:0000:0000:0000:0000/32"},
        {"2001:zz::1", "*@"},
        {"1:2:3:4:5:6:7:8:9", "*@"},
        {"1::2:3:4:5:6:7:8", "*@"},
        {"1::2::3", "*@"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(normalized(c.text), c.want);
    }
}

TEST(NormalizeAddr, TooSmallBufferGivesFailureMask)
{
    struct fit_case {
        const char* text;
        const char* want;
    };
    const fit_case cases[] = {
        {"2001:db8::1", "*@"},
        {"123.123.123.123", "123.123.123.123"},
        {"1123.123.123.123", "*@"},
        {"joe@::ffff:1.2.3.4", "joe@1.2.3.4"},
        {"joeyjoe@::ffff:1.2.3.4", "joeyjoe@1.2.3.4"},
        {"joeyjoey@::ffff:1.2.3.4", "*@"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        char buf[16];
        EXPECT_STREQ(normalize_addr(c.text, buf, sizeof(buf)), c.want);
    }
}

// width is the bit count of the address family, 32 for IPv4 and 128 for IPv6.
struct cidr_case {
    const char* addr;
    const char* mask;
    int width;
    int want;
};

TEST(Matchcidr, AddressOrRangeInsideNetwork)
{
    const char* const v6a = "2001:0db8:0000:0000:0000:0000:0000:0001";
    const cidr_case cases[] = {
        {"10.1.2.3", "10.0.0.0/8", 32, 1},
        {"10.1.3.1", "10.1.2.0/24", 32, 0},
        {"10.1.2.255", "10.1.2.0/24", 32, 1},
        {"11.0.0.1", "10.0.0.0/8", 32, 0},
        {"10.127.255.255", "10.0.0.0/9", 32, 1},   // a width that splits a byte
        {"10.128.0.0", "10.0.0.0/9", 32, 0},
        {"10.1.2.3", "10.1.2.3/32", 32, 1},
        {"10.1.2.4", "10.1.2.3/32", 32, 0},
        {"10.1.2.3", "10.1.2.3", 32, 1},           // no width: the whole address
        {"10.1.2.4", "10.1.2.3", 32, 0},
        {"192.168.7.9", "0.0.0.0/0", 32, 1},
        {"1.2.3.4", "10.0.0.0/0", 32, 1},
        // The whole range the address names must lie inside.
        {"10.0.0.0/8", "10.0.0.0/16", 32, 0},
        {"10.1.0.0/16", "10.0.0.0/8", 32, 1},
        {"10.0.0.0/8", "10.0.0.0/8", 32, 1},
        {"11.0.0.0/16", "10.0.0.0/8", 32, 0},
        // Bad widths and bad text match nothing.
        {"10.1.2.3", "10.0.0.0/33", 32, 0},
        {"10.1.2.3", "10.0.0.0/", 32, 0},
        {"10.1.2.3", "10.0.0.0/-1", 32, 0},
        {"10.1.2.3", "10.0.0.0/8a", 32, 0},
        {"10.1.2.3/40", "10.0.0.0/8", 32, 0},
        {"10.1.2.3", "10.0.0/8", 32, 0},
        {"10.1.2.x", "10.0.0.0/8", 32, 0},
        {v6a, "10.0.0.0/8", 32, 0},
        // IPv6 in the full form.
        {v6a, "2001:0db8:0000:0000:0000:0000:0000:0000/32", 128, 1},
        {v6a, "2001:0db9:0000:0000:0000:0000:0000:0000/32", 128, 0},
        {v6a, "2001:0db8:0000:0000:0000:0000:0000:0001/128", 128, 1},
        {v6a, "2001:0db8:0000:0000:0000:0000:0000:0002/128", 128, 0},
        {v6a, "2001:0db8:0000:0000:0000:0000:0000:0000/127", 128, 1},
        {v6a, "2001:0db8:0000:0000:0000:0000:0000:0002/127", 128, 0},
        {v6a, "2001:0d00:0000:0000:0000:0000:0000:0000/25", 128, 0},
        {v6a, "2001:0d00:0000:0000:0000:0000:0000:0000/24", 128, 1},
        {v6a, "ffff:0000:0000:0000:0000:0000:0000:0000/0", 128, 1},
        {"2001:0db8:0000:0000:0000:0000:0000:0000/32", "2001:0db8:0000:0000:0000:0000:0000:0000/48", 128, 0},
        {"2001:0db8:0001:0000:0000:0000:0000:0000/48", "2001:0db8:0000:0000:0000:0000:0000:0000/32", 128, 1},
        {v6a, "2001:0db8:0000:0000:0000:0000:0000:0000/129", 128, 0},
        {"10.1.2.3", "2001:0db8:0000:0000:0000:0000:0000:0000/32", 128, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.addr) + " in " + c.mask + " width " + std::to_string(c.width));
        EXPECT_EQ(matchcidr(c.addr, c.mask, c.width), c.want);
    }
}

// sizeof(sockaddr_storage) is larger than either family's address, so each call also tests capping
// the length. Mapped addresses come back as dotted IPv4, and other IPv6 addresses in the full
// form. A zero-length output buffer must give -1.
TEST(Getnormalizednameinfo, SocketAddressesInNormalForm)
{
    struct name_case {
        int family;
        const char* addr;
        const char* want;
    };
    const name_case cases[] = {
        {AF_INET, "10.1.2.3", "10.1.2.3"},
        {AF_INET6, "::ffff:10.0.0.1", "10.0.0.1"},
        {AF_INET6, "::1", "0000:0000:0000:0000:0000:0000:0000:0001"},
        {AF_INET6, "2001:db8::8:0", "2001:0db8:0000:0000:0000:0000:0008:0000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addr);
        sockaddr_storage ss{};
        if (c.family == AF_INET) {
            auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
            sin->sin_family = AF_INET;
            sin->sin_port = htons(2121);
            ASSERT_EQ(inet_pton(AF_INET, c.addr, &sin->sin_addr), 1);
        } else {
            auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
            sin6->sin6_family = AF_INET6;
            sin6->sin6_port = htons(2121);
            ASSERT_EQ(inet_pton(AF_INET6, c.addr, &sin6->sin6_addr), 1);
        }
        char out[64] = "", port[8] = "";
        // A length beyond the family's address is capped to it.
        ASSERT_EQ(getnormalizednameinfo(reinterpret_cast<sockaddr*>(&ss), sizeof(ss), out, sizeof(out), port,
                                        sizeof(port), NI_NUMERICSERV),
                  0);
        EXPECT_STREQ(out, c.want);
        EXPECT_STREQ(port, "2121");
        EXPECT_EQ(getnormalizednameinfo(reinterpret_cast<sockaddr*>(&ss), sizeof(ss), out, 0, nullptr, 0, 0), -1);
    }
}

// lowdelay alone gives IPTOS_LOWDELAY with TCP_NODELAY. bulk gives IPTOS_THROUGHPUT, which also
// wins when both are set, while TCP_NODELAY follows lowdelay. Neither gives 0, and keep-alive is
// set in every case. Only the type-of-service bits (0x1e) are compared, so other bits in the byte
// do not matter.
TEST(QvSetProtoOptions, ServiceTypeNoDelayAndKeepAlive)
{
    struct option_case {
        int lowdelay, bulk;
        int tos, nodelay;
    };
    const option_case cases[] = {
        {1, 0, IPTOS_LOWDELAY, 1},
        {0, 1, IPTOS_THROUGHPUT, 0},
        {1, 1, IPTOS_THROUGHPUT, 1},
        {0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.lowdelay) + " " + std::to_string(c.bulk));
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        qv_set_proto_options(fd, c.lowdelay, c.bulk, AF_INET);
        int tos = -1, nodelay = -1, keepalive = -1;
        // One length serves all three reads because each option is an int.
        socklen_t len = sizeof(int);
        ASSERT_EQ(getsockopt(fd, IPPROTO_IP, IP_TOS, &tos, &len), 0);
        ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
        ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keepalive, &len), 0);
        EXPECT_EQ(tos & 0x1e, c.tos);
        EXPECT_EQ(nodelay != 0, c.nodelay != 0);
        EXPECT_NE(keepalive, 0);
        close(fd);
    }
    // IPv6 sockets get no service type.
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    qv_set_proto_options(fd, 1, 0, AF_INET6);
    int keepalive = 0;
    socklen_t len = sizeof(int);
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keepalive, &len), 0);
    EXPECT_NE(keepalive, 0);
    close(fd);
}

// "?" and a bracket class each count as one hex position, so "[A-F]1" is padded as two digits, and
// letters are lowered inside classes too. A group ending in "*" is not padded. Text after "/" is
// copied as it stands. Without "::", groups are padded but none are added. The ident runs to the
// last "@". A bad digit, an unclosed class or IPv4 text gives "*@".
TEST(ExpandIpv6Mask, WildcardsClassesAndWidths)
{
    struct expand_case {
        const char* text;
        const char* want;
    };
    const expand_case cases[] = {
        {"2001:DB?::1", "2001:0db?:0000:0000:0000:0000:0000:0001"},
        {"joe@FE80::[A-F]1", "joe@fe80:0000:0000:0000:0000:0000:0000:00[a-f]1"},   // a class is one position
        {"fe80::1*", "fe80:0000:0000:0000:0000:0000:0000:1*"},                    // "*" completes its group
        {"::1/128", "0000:0000:0000:0000:0000:0000:0000:0001/128"},
        {"2001:db8::/x/y", "2001:0db8:0000:0000:0000:0000:0000:0000/x/y"},     // after "/" copied unchanged
        {"1:2", "0001:0002"},                                                   // no "::": no groups added
        {"a@b@1::", "a@b@0001:0000:0000:0000:0000:0000:0000:0000"},             // ident up to the last "@"
        {"1:2:g::", "*@"},
        {"1:[ab::", "*@"},
        {"10.0.0.1::", "*@"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        char buf[128];
        EXPECT_STREQ(expand_ipv6_mask(c.text, buf, sizeof(buf)), c.want);
    }
}

// A size of 2 cannot hold even "*@", and a null text has nothing to convert, so both leave the
// buffer alone. A size of 3 holds "*@" but not "::1" in the full form, so the failure mask is
// written.
TEST(NormalizeIpv6Addr, LeavesTooSmallDestinationAlone)
{
    char buf[3] = "xy";
    EXPECT_STREQ(normalize_ipv6_addr("::1", buf, 2), "xy");
    EXPECT_STREQ(normalize_ipv6_addr(nullptr, buf, sizeof(buf)), "xy");
    EXPECT_STREQ(normalize_ipv6_addr("::1", buf, sizeof(buf)), "*@");
}

// A part containing "*", "?", a class or a range gives -1. After '.', a value above 255, trailing
// letters or an overflowing number give -2. After ':', more than four hex digits or a non-hex
// character give -3, as does an empty part. A delimiter other than '.' or ':' also gives -3.
TEST(Ipatoi, PartsWildcardsAndMalformed)
{
    struct part_case {
        const char* part;
        char delim;
        int want;
    };
    const part_case cases[] = {
        {"0", '.', 0},        {"255", '.', 255},    {"256", '.', -2},     {"1a", '.', -2},
        {"", '.', -3},        {"*", '.', -1},       {"1?", '.', -1},      {"[1-5]", '.', -1},
        {"1-5", '.', -1},     {"*x", '.', -2},      {"99999999999999999999", '.', -2},
        {"ffff", ':', 65535}, {"FFFF", ':', 65535}, {"10000", ':', -3},   {"0db8", ':', 0xdb8},
        {"g", ':', -3},       {"", ':', -3},        {"f*", ':', -1},      {"*g", ':', -3},
        {"1", '\0', -3},      {"1", '/', -3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.part) + " with '" + c.delim + "'");
        EXPECT_EQ(ipatoi(c.part, c.delim), c.want);
    }
}

TEST(CheckNumIp, SlashesWildcardsAndParts)
{
    struct class_case {
        const char* host;
        char delim;
        int parts;
        int want;
    };
    const class_case cases[] = {
        {"1.2.3.4", '.', 4, 4},
        {"1.2.*.*", '.', 4, 24},
        {"1.2", '.', 4, 2},
        {"1.2.3.0/24", '.', 4, 104},
        {"1.2.3.0/24/x", '.', 4, 204},
        {"1.2.3.0/2/3/4", '.', 4, 204},      // "/" counted up to two
        {"1.2.3.4.5", '.', 4, -2},           // the last part takes the rest
        {"1.2.3.400", '.', 4, -2},
        {"host.example.com", '.', 4, -2},
        {"1..2", '.', 4, -3},
        {"/8", '.', 4, -3},
        {"2001:0db8:0000:0000:0000:0000:0000:0001", ':', 8, 8},
        {"2001:0db8:*", ':', 8, 13},
        {"2001:0db8:0000:0000:0000:0000:0000:0000/32", ':', 8, 108},
        {"2001:0dx8:*", ':', 8, -3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(check_num_ip(c.host, c.delim, c.parts), c.want);
    }
}

TEST(Matchcidr, TextsBeyondFullFormMatchNothing)
{
    // 44 characters: one more than the full IPv6 form and "/128".
    std::string padded = "2001:0db8:0000:0000:0000:0000:0000:0001/0128";
    // Texts longer than the full IPv6 form with "/128" are refused on either side, and a width
    // other than 32 or 128 matches nothing.
    EXPECT_EQ(matchcidr("2001:0db8:0000:0000:0000:0000:0000:0001", padded.c_str(), 128), 0);
    EXPECT_EQ(matchcidr(padded.c_str(), "2001:0db8:0000:0000:0000:0000:0000:0000/0", 128), 0);
    EXPECT_EQ(matchcidr("10.1.2.3", "10.0.0.0/8", 64), 0);
}

TEST(Matchidentcidr, IdentThenNetwork)
{
    struct ident_case {
        const char* client;
        const char* mask;
        int want;
    };
    // long_ident has 87 characters and longer has 88, ending in "b"; once the client's ident is
    // cut, the "b" is gone and the two idents are equal.
    const std::string long_ident(87, 'a');
    const std::string longer = long_ident + "b";
    const std::string long_client = longer + "@10.1.2.3";
    const std::string long_mask = long_ident + "@10.0.0.0/8";
    const ident_case cases[] = {
        {"joe@10.1.2.3", "joe@10.0.0.0/8", 1},
        {"joe@10.1.2.3", "bob@10.0.0.0/8", 0},
        {"joe@10.1.2.3", "*@10.0.0.0/8", 1},
        {"joe@10.1.2.3", "10.0.0.0/8", 1},           // no ident in the mask: any
        {"10.1.2.3", "*@10.0.0.0/8", 1},             // nor in the client
        {"10.1.2.3", "joe@10.0.0.0/8", 0},
        {".joe@10.1.2.3", "*@10.0.0.0/8", 0},        // a leading dot needs one in the pattern
        {".joe@10.1.2.3", ".*@10.0.0.0/8", 1},
        {"joe@11.1.2.3", "joe@10.0.0.0/8", 0},
        {"j@e@10.1.2.3", "j@e@10.0.0.0/8", 1},       // split at the last "@"
        {long_client.c_str(), long_mask.c_str(), 1},   // the client's ident cut to 87
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.client) + " against " + c.mask);
        EXPECT_EQ(matchidentcidr(c.client, c.mask, 32), c.want);
    }
}

// A user record's masks set by hand, and mask files and user files in the
// session's temporary directory; the error log is read back.
class Masks : public ControlSession {
protected:
    // Builds u's mask list in the given order; tail always points at the next link to fill, so
    // each calloc'ed node is appended. An ASSERT failure returns only from this helper, not from
    // the test.
    static void set_masks(userfile* u, std::initializer_list<std::pair<const char*, user_ip_kind>> masks)
    {
        clear_user_struct(u);
        qv_strcpy(u->name, "joe", sizeof(u->name));
        user_ip** tail = &u->ip_list;
        for (const auto& [text, kind] : masks) {
            auto* ip = static_cast<user_ip*>(calloc(1, sizeof(user_ip)));
            ASSERT_NE(ip, nullptr);
            qv_strcpy(ip->text, text, sizeof(ip->text));
            ip->kind = kind;
            *tail = ip;
            tail = &ip->next;
        }
    }

    // Returns the whole error log, or an empty string when it does not exist yet.
    std::string error_log()
    {
        std::ifstream in(dir + "/logs/error.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // The mask tests check the messages written under logs/, so the directory is created and
    // logging is marked ready before any test runs.
    void SetUp() override
    {
        ControlSession::SetUp();
        std::filesystem::create_directories(dir + "/logs");
        logging_initialized = 1;
    }

    void TearDown() override
    {
        logging_initialized = 0;
        ControlSession::TearDown();
    }
};

// Short names keep the case tables readable: IP masks are compared with the address, DNS masks
// with the host name.
constexpr user_ip_kind IP = USER_IP_ADDRESS;
constexpr user_ip_kind DNS = USER_IP_HOST;

// check_user_ip_list reads the masks of ug, so each case replaces that list. An ident of "*"
// stands for a client with no ident. Host-name masks ignore letter case. A mask with no ident
// allows any, and an IPv6 mask is normalized before matching. An empty list matches nothing.
TEST_F(Masks, UserMasks)
{
    const std::string v6 = "2001:0db8:0000:0000:0000:0000:0000:0001";
    struct list_case {
        const char* mask;
        user_ip_kind kind;
        const char* host;
        const char* addr;
        const char* ident;
        int want;
    };
    const list_case cases[] = {
        {"*@10.0.0.0/8", IP, "h", "10.1.2.3", "*", 1},
        {"*@10.1.2.0/24", IP, "h", "10.1.3.1", "*", 0},
        {"*@10.1.*", IP, "h", "10.1.5.6", "*", 1},           // the glob test after CIDR fails
        {"*@10.1.", IP, "h", "10.1.5.6", "*", 1},            // "*" appended
        {"*@10.1.", IP, "h", "10.2.5.6", "*", 0},
        {"10.1.2.3", IP, "h", "10.1.2.3", "anyone", 1},      // no ident: "*"
        {"joe@10.1.2.3", IP, "h", "10.1.2.3", "joe", 1},
        {"joe@10.1.2.3", IP, "h", "10.1.2.3", "bob", 0},
        {"*@10.1.2.3", IP, "h", "10.1.2.3", ".joe", 0},
        {"*@2001:DB8::/32", IP, "h", v6.c_str(), "*", 1},
        {"*@2001:db8:", IP, "h", v6.c_str(), "*", 1},
        {"*@2001:db9:", IP, "h", v6.c_str(), "*", 0},
        {"*@*.Example.com", DNS, "ftp.EXAMPLE.com", "10.1.2.3", "*", 1},
        {"*@*.example.com", DNS, ".example.com", "10.1.2.3", "*", 0},   // a leading dot needs a pattern with one
        {"*@.example.com", DNS, ".example.com", "10.1.2.3", "*", 1},
        {"*@*.example.com", IP, "ftp.example.com", "10.1.2.3", "*", 0}, // an address mask sees the address
        {"*@10.1.2.3", DNS, "10.1.2.3", "10.1.2.3", "*", 1},            // a host-name mask the name
        {"*@10.1.2.3", DNS, "h", "10.1.2.3", "*", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mask) + (c.kind == DNS ? " (DNS)" : "") + " for " + c.ident + "@" + c.host +
                     " (" + c.addr + ")");
        set_masks(&ug, {{c.mask, c.kind}});
        EXPECT_EQ(check_user_ip_list(c.host, c.addr, c.ident), c.want);
    }
    set_masks(&ug, {});
    EXPECT_EQ(check_user_ip_list("h", "10.1.2.3", "*"), 0);
}

TEST_F(Masks, MalformedMasksAreSkippedAndLogged)
{
    // The host after "*@" is 203 characters, more than the 166 allowed, and the ident is 88, more
    // than 87. Both masks and "*@" are skipped with a log line, and the last mask still matches.
    const std::string long_host = "*@10." + std::string(200, '1');
    const std::string long_ident = std::string(88, 'a') + "@10.1.2.3";
    set_masks(&ug, {{long_host.c_str(), IP}, {long_ident.c_str(), IP}, {"*@", IP}, {"*@10.1.2.3", IP}});
    EXPECT_EQ(check_user_ip_list("h", "10.1.2.3", std::string(88, 'a').c_str()), 1);
    std::string log = error_log();
    EXPECT_NE(log.find("of user joe skipped: host longer than 166 characters."), std::string::npos) << log;
    EXPECT_NE(log.find("of user joe skipped: ident longer than 87 characters."), std::string::npos) << log;
    EXPECT_NE(log.find("Mask '*@' of user joe skipped: no host."), std::string::npos) << log;

    // A host name no resolver gives: host-name masks are passed over.
    const std::string long_name = std::string(250, 'a') + ".com";
    set_masks(&ug, {{"*", DNS}});
    EXPECT_EQ(check_user_ip_list(long_name.c_str(), "10.1.2.3", "*"), 0);
    EXPECT_EQ(check_user_ip_list("h.com", "10.1.2.3", "*"), 1);
}

TEST_F(Masks, MaskFiles)
{
    struct file_case {
        const char* text;
        const char* addr;
        int want;
    };
    // The line is 9 + 300 + 1 = 310 characters, over the 260 allowed, so it is skipped and logged,
    // and the line after it is still read.
    const std::string long_line = "*@10.0.0." + std::string(300, '9') + "\n";
    // The first matching line decides: "!" makes it a deny (-1) and anything else an allow.
    // Remarks after blanks and trailing tabs are ignored, a last line without LF counts, and a
    // trailing dot matches as a prefix. The ident is checked, host names are not used, and an
    // empty line or a bare "!" is skipped.
    const file_case cases[] = {
        {"!10.0.0.5\n*@10.0.0.0/8\n", "10.0.0.5", -1},
        {"!10.0.0.5\n*@10.0.0.0/8\n", "10.0.0.6", 1},
        {"*@10.0.0.0/8\n!10.0.0.5\n", "10.0.0.5", 1},            // the first matching line decides
        {"# office\n*@10.0.0.7 # desk\t \n", "10.0.0.7", 1},     // comment after blanks
        {"*@10.0.0.7\t\t\n", "10.0.0.7", 1},
        {"*@10.0.0.8", "10.0.0.8", 1},                           // a last line without LF
        {"*@10.0.0.8", "10.0.0.80", 0},
        {"*@10.0.0.", "10.0.0.80", 1},
        {"bob@10.0.0.8\n", "10.0.0.8", 0},                       // the ident counts
        {"!bob@10.0.0.8\n*@10.0.0.8\n", "10.0.0.8", 1},
        {"*@ftp.example.com\n", "10.0.0.8", 0},                  // no host names in files
        {"\n*@10.0.0.9\n", "10.0.0.9", 1},                       // an empty line is passed over
        {"!\n*@10.0.0.9\n", "10.0.0.9", 1},
        {"!\n*@10.0.0.9\n", "10.0.0.9", 1},
    };
    std::string path = dir + "/masks";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " for " + c.addr);
        write_file("masks", c.text);
        // A mask that starts with "!" names a mask file instead of being matched itself.
        set_masks(&ug, {{("!" + path).c_str(), IP}});
        EXPECT_EQ(check_user_ip_list("h", c.addr, "*"), c.want);
    }
    // ug still holds the file mask from the last case, so only the file's text changes here.
    write_file("masks", long_line + "*@10.0.0.10\n");
    EXPECT_EQ(check_user_ip_list("h", "10.0.0.10", "*"), 1);
    std::string log = error_log();
    EXPECT_NE(log.find("of joe's mask file skipped: line longer than 260 characters."), std::string::npos) << log;
    EXPECT_NE(log.find("Empty line of joe's mask file skipped."), std::string::npos) << log;
    EXPECT_NE(log.find("Mask '' of joe's mask file skipped: no host."), std::string::npos) << log;
}

// The file mask comes first in the list, so its deny line gives -1 even though the user's own mask
// admits the address. An address the file does not match gives 0, and one the file allows gives 1.
// An empty or missing file leaves the decision to the later mask.
TEST_F(Masks, MaskFileBeforeTheUsersMasks)
{
    std::string path = dir + "/masks";
    const std::string file_mask = "!" + path;
    struct order_case {
        const char* file;                // null: no file at the path
        const char* addr;
        int want;
    };
    const order_case cases[] = {
        {"!10.0.0.5\n", "10.0.0.5", -1},   // a deny line wins over the user's later mask
        {"!10.0.0.5\n", "10.0.0.6", 0},
        {"*@10.0.0.6\n", "10.0.0.6", 1},
        {"", "10.0.0.5", 1},               // nothing in the file: the user's masks
        {nullptr, "10.0.0.5", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file ? c.file : "<no file>") + " for " + c.addr);
        std::filesystem::remove(path);
        if (c.file)
            write_file("masks", c.file);
        set_masks(&ug, {{file_mask.c_str(), IP}, {"*@10.0.0.5", IP}});
        EXPECT_EQ(check_user_ip_list("h", c.addr, "*"), c.want);
    }
}

// A directory or a FIFO at the path is passed over as if no file were there, and the user's own
// mask alone decides.
TEST_F(Masks, OnlyARegularFileIsReadAsMaskFile)
{
    std::string path = dir + "/masks";
    const std::string file_mask = "!" + path;
    std::filesystem::create_directories(path);
    set_masks(&ug, {{file_mask.c_str(), IP}, {"*@10.0.0.5", IP}});
    EXPECT_EQ(check_user_ip_list("h", "10.0.0.5", "*"), 1);
    std::filesystem::remove(path);
    // Opening a FIFO would wait for a writer that never comes.
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(check_user_ip_list("h", "10.0.0.5", "*"), 1);
    EXPECT_EQ(check_user_ip_list("h", "10.0.0.6", "*"), 0);
}

// The mask file that a user file names, read as the login reads it.
TEST_F(Masks, AMaskFileNamedByAUserFile)
{
    write_file("users/joe", "IP !" + dir + "/masks/joe\nIP *@10.0.0.0/8\n");
    write_file("masks/joe", "# office\n!10.0.0.5\n*@192.168.1.0/24\n");
    // load_userfile leaves joe's masks in place for check_user_ip_list, including the file mask
    // written as "IP !path".
    ASSERT_EQ(load_userfile("joe"), 0);
    struct client_case {
        const char* addr;
        int want;
    };
    const client_case cases[] = {
        {"10.0.0.5", -1},        // the deny line, although the user's mask admits it
        {"10.0.0.6", 1},
        {"192.168.1.7", 1},
        {"172.16.0.1", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addr);
        EXPECT_EQ(check_user_ip_list("h", c.addr, "*"), c.want);
    }
}

// validip gives 1 when any user's masks admit the client. bob's deny line affects only bob, the
// default.user template counts for no one, eve's mask needs the ident carol, and dee's host-name
// mask checks the host. With joe removed, bob's deny line decides. With no users directory,
// nothing is admitted.
TEST_F(Masks, ValidipAsksEveryUserFile)
{
    write_file("users/joe", "IP *@10.0.0.0/8\n");
    write_file("users/bob", "IP !" + dir + "/bob@masks\nIP *@10.1.0.0/16\n");
    write_file("bob@masks", "!10.1.2.3\n");
    write_file("users/dee", "DNS *@*.example.com\n");
    write_file("users/default.user", "IP *@192.168.0.0/16\n");   // a template, no user
    write_file("users/eve", "IP carol@172.16.0.1\n");
    struct client_case {
        const char* host;
        const char* addr;
        const char* ident;
        int want;
    };
    const client_case cases[] = {
        {"h", "10.9.9.9", "*", 1},
        {"h", "10.1.2.3", "*", 1},             // bob's deny line does not stop joe
        {"h", "11.1.2.3", "*", 0},
        {"ftp.example.com", "11.1.2.3", "*", 1},
        {"h", "192.168.1.1", "*", 0},
        {"h", "172.16.0.1", "carol", 1},
        {"h", "172.16.0.1", "mallory", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.ident) + "@" + c.host + " (" + c.addr + ")");
        EXPECT_EQ(validip(c.host, c.addr, c.ident), c.want);
    }
    std::filesystem::remove(dir + "/users/joe");
    EXPECT_EQ(validip("h", "10.1.2.3", "*"), 0);        // bob alone denies it
    EXPECT_EQ(validip("h", "10.1.2.4", "*"), 1);
    std::filesystem::remove_all(dir + "/users");
    EXPECT_EQ(validip("ftp.example.com", "10.1.2.4", "*"), 0);
}

TEST_F(Masks, SecureIpVerdicts)
{
    struct verdict_case {
        const char* config;
        const char* mask;
        int want;
        int hostname;
        int width;
    };
    // ident87 and ident88 sit on each side of the 87-character ident limit.
    const char* const base = "secure_ip 2 8 0 1 *\n";
    const std::string ident87 = std::string(87, 'a') + "@1.2.3.4";
    const std::string ident88 = std::string(88, 'a') + "@1.2.3.4";
    const verdict_case cases[] = {
        {base, "*@1.2.3.4", 4, 0, 32},
        {base, "j*@1.2.3.4", 1, 0, 32},
        {base, "joe@1.2.*.*", 1, 0, 32},
        {base, "joe@1.*.*.*", 6, 0, 32},
        {base, "joe@1.2.3.0/7", 7, 0, 32},
        {base, "joe@1.2.3.0/8", 1, 0, 32},
        {base, "joe@host.example.com", 5, 1, 32},
        {base, "joe@1.2.3.400", 5, 1, 32},
        {base, "joe@1.2.*.0/24", 40, 0, 32},         // a block needs every part exact
        {base, "joe@1.2.3.4/33", 40, 0, 32},
        {base, "joe@1.2.3.4/8/9", 40, 0, 32},
        {base, "joe@1.2.3.4/8x", 40, 0, 32},
        {base, "joe@1.2.3.4/", 40, 0, 32},
        {base, "1.2.3.4", 2, 0, 0},
        {base, "@1.2.3.4", 2, 0, 0},
        {base, ident88.c_str(), 2, 0, 0},
        {base, ident87.c_str(), 1, 0, 32},
        {base, "joe@", 3, 0, 0},
        {base, "joe@1..2.3", 3, 0, 32},
        // IPv6: the minimums doubled and quadrupled unless given for it.
        {base, "joe@2001:0db8:0000:0000:0000:0000:0000:0000/32", 1, 0, 128},
        {base, "joe@2001:0db8:0000:0000:0000:0000:0000:0000/31", 7, 0, 128},
        {base, "joe@2001:0db8:0000:0000:*", 1, 0, 128},
        {base, "joe@2001:0db8:0000:*", 6, 0, 128},
        {base, "joe@2001:0db8:0000:0000:0000:0000:0000:0000/129", 136, 0, 128},
        {base, "joe@2001:0dz8:*", 3, 0, 128},
        {"secure_ip 2:5 8:40 0 1 *\n", "joe@2001:0db8:0000:0000:*", 6, 0, 128},
        {"secure_ip 2:5 8:40 0 1 *\n", "joe@2001:0db8:0000:0000:0000:*", 1, 0, 128},
        {"secure_ip 2:5 8:40 0 1 *\n", "joe@2001:0db8:0000:0000:0000:0000:0000:0000/39", 7, 0, 128},
        {"secure_ip 2:5 8:40 0 1 *\n", "joe@1.2.3.0/8", 1, 0, 32},
        // Host names allowed, idents not required.
        {"secure_ip 2 8 1 0 *\n", "*@host.example.com", 1, 1, 32},
        // No line, or one not for this user: accepted.
        {"sitename_short x\n", "*@1.*.*.*", 1, 0, 32},
        {"secure_ip 4 32 0 1 =other\n", "*@1.*.*.*", 1, 0, 32},
        // A short line ends the walk; a refusing line leaves its verdict.
        {"secure_ip 4 32 0 1\n" "secure_ip 4 32 0 1 *\n", "*@1.*.*.*", 1, 0, 32},
        {"secure_ip 4 32 0 1 *\n" "secure_ip 1 8 0 0 *\n", "*@1.*.*.*", 1, 0, 32},
        {"secure_ip 4 32 0 1 *\n" "secure_ip 4 32 1 1 =other\n", "*@1.*.*.*", 6, 0, 32},
        {"secure_ip 4 32 0 1 *\n" "secure_ip 1 8 0 1 *\n", "*@1.*.*.*", 4, 0, 32},
    };
    // config replaces the site settings before each check. hostname starts at -1, so every case
    // must set it, while width is checked only where the case gives one; 0 means it is not
    // checked. 1 is the accepting verdict, and the other values are the verdicts the test expects
    // for each refusal.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.config) + c.mask);
        config(c.config);
        int hostname = -1, width = 0;
        EXPECT_EQ(check_ip(c.mask, &hostname, &width), c.want);
        EXPECT_EQ(hostname, c.hostname);
        if (c.width) {
            EXPECT_EQ(width, c.width);
        }
    }
}

// The text starts with a position in uf's mask list: 0 gives the IP mask, 1 gives the host-name
// mask with "(DNS)" in front, and text after the digit is ignored. A position past the end, "12"
// or a non-digit leaves the output empty; only "12" returns 1.
TEST_F(Masks, UserIpForCookies)
{
    set_masks(&uf, {{"*@10.1.2.3", IP}, {"*@*.example.com", DNS}});
    struct cookie_case {
        const char* text;
        const char* want;
        int skip;
    };
    const cookie_case cases[] = {
        {"0", "*@10.1.2.3", 0},
        {"1rest", "(DNS)*@*.example.com", 0},
        {"2", "", 0},
        {"12", "", 1},
        {"x", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        char out[300] = "junk";
        EXPECT_EQ(get_user_ip(&uf, c.text, out, sizeof(out)), c.skip);
        EXPECT_STREQ(out, c.want);
    }
}

}   // namespace
