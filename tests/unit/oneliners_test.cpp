// Oneliners, requests and the last-online list: the replies, and the record
// and text files as another program reads them.
#include "control_session.h"

#include "accounts/state.h"
#include "base/sitecall.h"
#include "base/state.h"
#include "core/state.h"
#include "files/state.h"
#include "site/cookies.h"
#include "site/oneliners.h"
#include "site/state.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Fixture for the oneliner, request and last-online tests: it makes the msgs and logs directories,
// sets the session tagline and gives alice group staff and bob group crew, which the records below
// expect.
class SiteLists : public ControlSession {
protected:
    void SetUp() override
    {
        ControlSession::SetUp();
        // A fatal failure in the base SetUp leaves dir unusable, so none of the fixture's files
        // are made.
        if (HasFatalFailure())
            return;
        std::filesystem::create_directories(dir + "/msgs");
        std::filesystem::create_directories(dir + "/logs");
        logging_initialized = 1;
        drop_templates();   // templates of this test's data path only
        // The tagline is what the oneliner record, the last-online record and the REQFILLED log
        // line carry.
        qv_strcpy(uf.tagline, "hi there", sizeof(uf.tagline));
        write_file("users/alice", "USER alice\nGROUP staff 0\n");
        write_file("users/bob", "USER bob\nGROUP crew 0\n");
    }

    void TearDown() override
    {
        // Every global a test sets is reset here, so the tests stay independent within the one
        // process.
        logging_initialized = 0;
        logging = 0;
        msg_recipient[0] = '\0';
        ul_this_call = dl_this_call = 0;
        ulbytes_this_call = dlbytes_this_call = 0;
        connection_lost = 0;
        connection_timeout = 0;
        connection_adduser = connection_nuked = 0;
        // Templates read from this test's directory must not serve the next test, which has its
        // own directory.
        drop_templates();
        ControlSession::TearDown();
    }

    static void drop_templates()
    {
        for (cookie_line* l = cookie_head; l;) {
            // next is read before free, because l is invalid afterwards.
            cookie_line* next = l->next;
            free(l);
            l = next;
        }
        // Clearing the tail as well keeps a later load from linking onto freed memory.
        cookie_head = cookie_tail = nullptr;
    }

    // The argument is copied, terminator included, into a writable buffer, because site_call holds
    // a non-const char pointer; a null arg passes null, as when a listing is called with no
    // argument.
    int run(int (*handler)(const site_call&), const char* word, const char* arg)
    {
        std::vector<char> text;
        if (arg)
            text.assign(arg, arg + strlen(arg) + 1);
        site_call call{200, arg ? text.data() : nullptr, word, 0, nullptr};
        return handler(call);
    }

    // Returns an empty string when the file is missing, so the tests can check both contents and
    // absence.
    std::string read(const std::string& rel)
    {
        std::string text;
        if (FILE* f = fopen((dir + "/" + rel).c_str(), "r")) {
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
                text.append(buf, n);
            fclose(f);
        }
        return text;
    }

    template <class Record>
    std::vector<Record> records(const std::string& rel)
    {
        std::string bytes = read(rel);
        EXPECT_EQ(bytes.size() % sizeof(Record), 0u);
        std::vector<Record> out(bytes.size() / sizeof(Record));
        memcpy(out.data(), bytes.data(), out.size() * sizeof(Record));
        return out;
    }

    template <class Record>
    void append(const std::string& rel, const Record& rec)
    {
        // Appends one raw record at the end in binary mode, building a log the way another program
        // writing the same layout would.
        FILE* f = fopen((dir + "/" + rel).c_str(), "ab");
        ASSERT_NE(f, nullptr);
        fwrite(&rec, sizeof(rec), 1, f);
        fclose(f);
    }

    std::string requests_path() { return dir + "/requests.txt"; }
};

// Every byte of a record that no text covers is zero.
template <size_t N>
bool zero_after_text(const char (&field)[N])
{
    // strnlen stops at N, so a field with no terminator counts as all text.
    size_t n = strnlen(field, N);
    for (size_t i = n; i < N; ++i)
        if (field[i])
            return false;
    return true;
}

TEST_F(SiteLists, OnelinerIsStoredCutAndAnswered)
{
    config("oneliners 5\n");
    time_t before = time(nullptr);
    std::string hundred(100, 'x');
    // Both the 100-character and the 101-character message are stored as 99 characters, but only
    // the longer one draws the cut reply, which names 100.
    EXPECT_EQ(run(add_oneliner, "ONEL", hundred.c_str()), 0);
    EXPECT_EQ(received(), numbered(200, str::oneliner_added));
    EXPECT_EQ(run(add_oneliner, "ONEL", (hundred + "y").c_str()), 0);
    EXPECT_EQ(received(), numbered(200, str::oneliner_cut, 100));

    auto recs = records<oneliner_record>("logs/oneliners.log");
    ASSERT_EQ(recs.size(), 2u);
    for (const auto& r : recs) {
        EXPECT_STREQ(r.user, "alice");
        EXPECT_STREQ(r.group, "staff");
        EXPECT_STREQ(r.tagline, "hi there");
        EXPECT_EQ(std::string(r.message), std::string(99, 'x'));
        EXPECT_GE(r.time, before);
        EXPECT_LE(r.time, time(nullptr));
        EXPECT_TRUE(zero_after_text(r.user) && zero_after_text(r.group) && zero_after_text(r.tagline));
    }
}

TEST_F(SiteLists, OnelinersOffAnswerOnce)
{
    write_file("text/onel.head", "HEAD\n");
    write_file("text/onel.foot", "FOOT\n");
    // Listing is refused when the setting is missing, has no number or is 0.
    for (const char* conf : {"# off\n", "oneliners\n", "oneliners 0\n"}) {
        SCOPED_TRACE(conf);
        config(conf);
        run(sitecmd_onel, "ONEL", nullptr);
        EXPECT_EQ(received(), numbered(200, str::oneliners_disabled));
    }
    // Adding needs the setting's number, not a number above 0.
    run(add_oneliner, "ONEL", "remark");
    // With "oneliners 0" still set from the loop above, adding is accepted.
    EXPECT_EQ(received(), numbered(200, str::oneliner_added));
    config("oneliners\n");
    run(add_oneliner, "ONEL", "remark");
    EXPECT_EQ(received(), numbered(200, str::oneliners_disabled));
}

TEST_F(SiteLists, OnelinersListTheNewestOldestFirst)
{
    write_file("text/onel.head", "HEAD\n");
    write_file("text/onel.foot", "FOOT\n");
    write_file("text/onel.body", "%[%s]ou/%[%s]og/%[%s]ot %[%s]oD.%[%s]oM.%[%s]oY %[%s]om\n");
    // tm_mon 2 is March; noon and tm_isdst -1 let mktime pick daylight saving, so the printed day
    // stays 07.03.2024.
    struct tm day {};
    day.tm_year = 2024 - 1900;
    day.tm_mon = 2;
    day.tm_mday = 7;
    day.tm_hour = 12;
    day.tm_isdst = -1;
    time_t when = mktime(&day);
    for (int i = 1; i <= 8; ++i) {
        oneliner_record r{};
        snprintf(r.user, sizeof(r.user), "u%d", i);
        strcpy(r.group, "g");
        strcpy(r.tagline, "t");
        r.time = static_cast<int32_t>(when);
        snprintf(r.message, sizeof(r.message), "m%d", i);
        append("logs/oneliners.log", r);
        // With 3 records and a limit of 5, the list shows all of them, oldest first.
        if (i == 3) {
            config("oneliners 5\n");
            run(sitecmd_onel, "ONEL", nullptr);
            EXPECT_EQ(received(), "200- HEAD\r\n200- u1/g/t 07.03.2024 m1\r\n200- u2/g/t 07.03.2024 m2\r\n"
                                  "200- u3/g/t 07.03.2024 m3\r\n200- FOOT\r\n" + numbered(200, str::done));
        }
    }
    // With 8 records and a limit of 5, rows 4 to 8 are shown, still oldest first.
    run(sitecmd_onel, "ONEL", nullptr);
    std::string expected = "200- HEAD\r\n";
    for (int i = 4; i <= 8; ++i)
        expected += "200- u" + std::to_string(i) + "/g/t 07.03.2024 m" + std::to_string(i) + "\r\n";
    EXPECT_EQ(received(), expected + "200- FOOT\r\n" + numbered(200, str::done));
}

TEST_F(SiteLists, RequestsAreAddedListedAndRefused)
{
    // The setting gives the requests file's path, then the largest number of requests kept.
    config("requests " + requests_path() + " 10\n");
    EXPECT_EQ(run(add_request, "REQUEST", "ab"), 1);
    EXPECT_EQ(received(), numbered(200, str::request_too_short));
    EXPECT_EQ(run(add_request, "REQUEST", "some release"), 1);   // the file must exist
    // The failure reply names the requests file's path.
    EXPECT_EQ(received(), numbered(200, str::requests_file_write_failed, requests_path().c_str()));

    write_file("requests.txt", "");
    time_t before = time(nullptr);
    EXPECT_EQ(run(add_request, "REQUEST", "some release"), 0);
    EXPECT_EQ(received(), numbered(200, str::request_added));
    std::string text = read("requests.txt");
    // Each request takes 125 bytes: a 24-column user, a 24-column time, a newline, a 75-column
    // text and a newline, so the text starts at byte 49.
    ASSERT_EQ(text.size(), 49u + 76u);
    EXPECT_EQ(text.substr(0, 24), "alice                   ");
    // The time is stored as decimal seconds, padded to 24 columns.
    long stamp = std::stol(text.substr(24, 24));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, time(nullptr));
    EXPECT_EQ(text.substr(48), "\nsome release" + std::string(63, ' ') + "\n");
    EXPECT_NE(read("logs/request.log").find("alice requested some release"), std::string::npos);
    // The add writes through a temporary file named after the path and the process id, which must
    // be gone afterwards.
    EXPECT_FALSE(std::filesystem::exists(requests_path() + "." + std::to_string(getpid()) + ".temp"));

    write_file("text/request.head", "HEAD\n");
    run(sitecmd_request, "REQUEST", nullptr);
    // The listing shows the user padded to 23 columns, not the stored 24.
    EXPECT_EQ(received(), "200- HEAD\r\n" + numbered_cont(200, str::request_row, 1, "alice                  ",
                                                          "some release") +
                              numbered(200, str::done));

    // Adding and filling are both refused when the setting is missing, has no path number or a
    // maximum of 0.
    for (const char* conf : {"# off\n", "requests x\n", "requests x 0\n"}) {
        SCOPED_TRACE(conf);
        config(conf);
        EXPECT_EQ(run(add_request, "REQUEST", "another one"), 1);
        EXPECT_EQ(received(), numbered(200, str::requests_disabled));
        EXPECT_EQ(run(request_filled, "REQFILLED", "1"), 1);
        EXPECT_EQ(received(), numbered(200, str::requests_disabled));
    }
}

// One request as the requests file stores it.
std::string stored_request(const std::string& user, const std::string& text)
{
    // 128 bytes hold the 125-byte request and the terminator; the time is fixed at "1000".
    char line[128];
    snprintf(line, sizeof(line), "%-24.24s%-24.24s\n%-75.75s\n", user.c_str(), "1000", text.c_str());
    return line;
}

// Requests "rN" by user "uN" for N from first to last, oldest first.
std::string stored_requests(int first, int last)
{
    std::string text;
    for (int i = first; i <= last; ++i)
        text += stored_request("u" + std::to_string(i), "r" + std::to_string(i));
    return text;
}

TEST_F(SiteLists, AFullListDropsItsOldestRequest)
{
    config("requests " + requests_path() + " 10\n");
    write_file("requests.txt", stored_requests(1, 10));
    EXPECT_EQ(run(add_request, "REQUEST", "r11"), 0);
    std::string text = read("requests.txt");
    // A list already at its maximum of 10 drops r1; the new request is the last 125 bytes.
    EXPECT_EQ(text.substr(0, text.size() - 125), stored_requests(2, 10));

    // A list longer than a lowered maximum comes back to it.
    config("requests " + requests_path() + " 3\n");
    // With 10 stored and a maximum of 3, only r10, r11 and r12 remain after the add.
    EXPECT_EQ(run(add_request, "REQUEST", "r12"), 0);
    text = read("requests.txt");
    ASSERT_EQ(text.size(), 3u * 125);
    EXPECT_EQ(text.substr(0, 125), stored_requests(10, 10));
    EXPECT_EQ(text.substr(125 + 49, 3), "r11");
    EXPECT_EQ(text.substr(2 * 125 + 49, 3), "r12");
}

TEST_F(SiteLists, FillingARequestRemovesExactlyItAndTellsTheRequester)
{
    config("requests " + requests_path() + " 10\n");
    write_file("requests.txt", stored_requests(1, 2) + stored_request("bob", "the third") + stored_requests(4, 5));
    // With logging on, the fill is written to the log files read below.
    logging = 1;
    EXPECT_EQ(run(request_filled, "REQFILLED", "3"), 0);
    EXPECT_EQ(received(), numbered_cont(200, str::request_filled, "bob") + numbered(200, str::requests_file_updated));
    EXPECT_EQ(read("requests.txt"), stored_requests(1, 2) + stored_requests(4, 5));
    std::string box = read("msgs/bob");
    EXPECT_NE(box.find("!HFrom: !Cqorvex !H("), std::string::npos);
    EXPECT_NE(box.find("!HYour request was filled by alice: !0\n"), std::string::npos);
    EXPECT_NE(box.find("!Hthe third!0\n"), std::string::npos);
    EXPECT_NE(box.find("!HPlease download it asap.!0\n"), std::string::npos);
    EXPECT_NE(read("logs/request.log").find("alice filled: the third, requested by bob"), std::string::npos);
    EXPECT_NE(read("logs/qorvex.log").find("REQFILLED: \"the third\" \"alice\" \"staff\" \"hi there\" \"bob\""),
              std::string::npos);

    // "0", "5" with only 4 requests left, and a non-number are all refused, and the file stays as
    // it was.
    for (const char* n : {"0", "5", "x"}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(run(request_filled, "REQFILLED", n), 1);
        EXPECT_EQ(received(), numbered(200, str::no_such_request));
        EXPECT_EQ(read("requests.txt"), stored_requests(1, 2) + stored_requests(4, 5));
    }

    // The requester filling his own request hears nothing more.
    write_file("requests.txt", stored_request("alice", "mine"));
    // Removing alice's box first makes its absence below show that no message was sent.
    std::filesystem::remove(dir + "/msgs/alice");
    EXPECT_EQ(run(request_filled, "REQFILLED", "1"), 0);
    received();
    EXPECT_EQ(read("requests.txt"), "");
    EXPECT_FALSE(std::filesystem::exists(dir + "/msgs/alice"));
}

TEST_F(SiteLists, ConcurrentRequestsAreAllKept)
{
    config("requests " + requests_path() + " 50\n");
    write_file("requests.txt", "");
    std::vector<pid_t> children;
    for (int i = 0; i < 6; ++i) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::string text = "request from child " + std::to_string(i);
            std::vector<char> arg(text.begin(), text.end());
            arg.push_back('\0');
            site_call call{200, arg.data(), "REQUEST", 0, nullptr};
            // _exit ends the child at once with add_request's return as its status, without
            // running the parent's exit handlers in the copy.
            _exit(add_request(call));
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::string text = read("requests.txt");
    // Each add rewrites the requests file; all six 125-byte requests being present shows no
    // process lost another's request.
    EXPECT_EQ(text.size(), 6u * 125);
    for (int i = 0; i < 6; ++i)
        EXPECT_NE(text.find("request from child " + std::to_string(i) + " "), std::string::npos) << i;
}

struct laston_mode_case {
    const char* conf;
    int uploaded;
    int timed_out;
    bool written;
};

TEST_F(SiteLists, LastOnlineModesChooseWhatIsWritten)
{
    // Mode 0 always writes; mode 1 skips a timed-out session with no uploads; mode 2 writes only
    // after an upload; a missing setting or one with no number writes nothing.
    const laston_mode_case cases[] = {
        {"# off\n", 0, 0, false},
        {"lastonline\n", 0, 0, false},
        {"lastonline 0\n", 0, 1, true},
        {"lastonline 1\n", 0, 1, false},
        {"lastonline 1\n", 0, 0, true},
        {"lastonline 1\n", 1, 1, true},
        {"lastonline 2\n", 0, 0, false},
        {"lastonline 2\n", 1, 0, true},
        {"lastonline 3\n", 0, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.conf) + " up " + std::to_string(c.uploaded) + " idle " +
                     std::to_string(c.timed_out));
        config(c.conf);
        // The log is removed first, so its existence reflects this call alone.
        std::filesystem::remove(dir + "/logs/laston.log");
        ul_this_call = c.uploaded;
        connection_timeout = c.timed_out;
        add_lastonline(1000);
        EXPECT_EQ(std::filesystem::exists(dir + "/logs/laston.log"), c.written);
    }
}

TEST_F(SiteLists, LastOnlineRecordHoldsTheConnection)
{
    config("lastonline 0\n");
    ul_this_call = 1;
    // The record keeps 5, the low 32 bits of the 64-bit byte count.
    ulbytes_this_call = 0x100000005ULL;
    dlbytes_this_call = 7;
    connection_lost = 1;
    connection_adduser = 1;
    time_t before = time(nullptr) + zonecorr;
    add_lastonline(12345);
    auto recs = records<laston_record>("logs/laston.log");
    ASSERT_EQ(recs.size(), 1u);
    const laston_record& r = recs[0];
    EXPECT_STREQ(r.user, "alice");
    EXPECT_STREQ(r.group, "staff");
    EXPECT_STREQ(r.tagline, "hi there");
    EXPECT_EQ(r.login, 12345);
    EXPECT_GE(r.logout, before);
    EXPECT_EQ(r.uploaded, 5u);
    EXPECT_EQ(r.downloaded, 7u);
    // Five status places, then zeros: U for the upload count, L for connection_lost, A for
    // connection_adduser, and a dash wherever its flag is unset.
    EXPECT_EQ(std::string(r.status, 8), std::string("U-L-A\0\0\0", 8));
    EXPECT_TRUE(zero_after_text(r.user) && zero_after_text(r.group) && zero_after_text(r.tagline));
}

TEST_F(SiteLists, LastOnlineListFiltersNewestFirst)
{
    write_file("text/laston.body", "%[%s]Lu %[%s]Lg %[%s]Ls\n");
    struct row {
        const char* user;
        const char* group;
        const char* status;
    };
    // The rows are appended oldest first; the listing returns them newest first.
    const row rows[] = {
        {"bob", "staff", "U----"}, {"bob", "crew", "U----"},  {"carol", "staff", "U----"},
        {"bob", "staff", "-D---"}, {"bob", "staff", "UD---"}, {"bob", "staff", "U---A"},
    };
    for (const auto& r : rows) {
        laston_record rec{};
        strcpy(rec.user, r.user);
        strcpy(rec.group, r.group);
        strcpy(rec.status, r.status);
        append("logs/laston.log", rec);
    }
    struct list_case {
        const char* conf;
        const char* arg;
        std::vector<std::string> shown;
    };
    // A number limits the rows, -name filters on user, =name on group, and letters require those
    // status letters; the setting's second number is the count used for an empty argument, and -1
    // shows nothing.
    const list_case cases[] = {
        {"lastonline 0\n", "5 -bob =staff U", {"bob staff U---A", "bob staff UD---", "bob staff U----"}},
        {"lastonline 0\n", "2 -bob =staff U", {"bob staff U---A", "bob staff UD---"}},
        {"lastonline 0 2\n", "", {"bob staff U---A", "bob staff UD---"}},
        {"lastonline 0\n", "=crew", {"bob crew U----"}},
        {"lastonline 0\n", "D", {"bob staff UD---", "bob staff -D---"}},
        {"lastonline 0 -1\n", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.conf) + c.arg);
        config(c.conf);
        // The return is one more than the number of rows sent.
        EXPECT_EQ(show_lastonline(200, c.arg), 1 + static_cast<int>(c.shown.size()));
        std::string expected;
        for (const auto& s : c.shown)
            expected += "200- " + s + "\r\n";
        EXPECT_EQ(received(), expected);
    }

    config("# off\n");
    // With the setting off, it returns 0 and sends the no-list reply.
    EXPECT_EQ(show_lastonline(200, ""), 0);
    EXPECT_EQ(received(), numbered_cont(200, str::no_last_online_list));
}

} // namespace
