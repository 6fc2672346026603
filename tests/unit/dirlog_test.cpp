// The directory database over real files in a temporary site, with the
// site's shared cache and lock, and the bot script's arguments.
#include "child_process.h"
#include "control_session.h"

#include "base/privsec.h"
#include "base/state.h"
#include "core/online.h"
#include "core/state.h"
#include "files/dirlog.h"
#include "files/state.h"
#include "site_segments.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <vector>

namespace {

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string, so later
// size checks see zero records.
std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Whole records only: the byte count is divided by the record size and rounded down, so a torn
// tail is left out. With 288-byte records, 580 bytes give two records. An empty file skips the
// copy.
std::vector<dirlog_record> records_of(const std::string& path)
{
    std::string bytes = slurp(path);
    std::vector<dirlog_record> out(bytes.size() / sizeof(dirlog_record));
    if (!out.empty())
        memcpy(out.data(), bytes.data(), out.size() * sizeof(dirlog_record));
    return out;
}

// Writes straight onto the end of the file, the way an outside tool would, without the lock or the
// shared cache hearing of it.
void append_bytes(const std::string& path, const void* data, size_t len)
{
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(len));
}

// The status parameter is a plain integer so that a test can store a value that is not a valid
// status, such as 4 for a damaged record. The name is cut to fit and always terminated.
dirlog_record record_named(const char* name, uint16_t status = DIRLOG_STATUS_NEW)
{
    dirlog_record r{};
    r.status = static_cast<dirlog_status>(status);
    snprintf(r.dirname, sizeof(r.dirname), "%s", name);
    return r;
}

// A cache in ordinary memory, for the list operations alone.
class DirlogCacheList : public ::testing::Test {
protected:
    // One slot per cache entry in ordinary memory, so the list operations can be tested without
    // the shared segment.
    std::vector<dirlog_cache_entry> cache = std::vector<dirlog_cache_entry>(DIRLOG_CACHE_ENTRIES);

    void SetUp() override
    {
        for (auto& e : cache) {
            e.path[0] = '\0';
            e.filepos = -1;
            e.state = DIRLOG_CACHE_FREE;
        }
    }

    // Reads the entries from the front up to the first free one, which relies on used entries
    // being kept packed at the front.
    std::vector<std::string> order() const
    {
        std::vector<std::string> out;
        for (const auto& e : cache) {
            if (e.state == DIRLOG_CACHE_FREE)
                break;
            out.emplace_back(e.path);
        }
        return out;
    }
};

TEST_F(DirlogCacheList, HitsMoveToTheFrontAndMissesAreRemembered)
{
    // The offset -1 records a path known to have no record; such an entry gets the absent state
    // rather than a file position.
    add_dir_to_cache(cache.data(), "/a", 0);
    add_dir_to_cache(cache.data(), "/b", 288);
    add_dir_to_cache(cache.data(), "/none", -1);
    EXPECT_EQ(order(), (std::vector<std::string>{"/a", "/b", "/none"}));

    // Preset to a value no call returns, so the checks below show that the search overwrites it.
    int index = 7;
    EXPECT_EQ(search_cache_for_dir(cache.data(), "/b", &index), 288);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(order(), (std::vector<std::string>{"/b", "/a", "/none"}));

    // A path remembered as absent returns -1 like an unknown one, but its index is 0, not -1. The
    // index tells a known miss from a path the cache has never seen.
    EXPECT_EQ(search_cache_for_dir(cache.data(), "/none", &index), -1);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(cache[0].state, DIRLOG_CACHE_ABSENT);

    EXPECT_EQ(search_cache_for_dir(cache.data(), "/x", &index), -1);
    EXPECT_EQ(index, -1);

    // Removal shifts the later entries forward. From [/none, /b, /a] this leaves [/none, /a] and
    // frees the third slot.
    remove_dir_from_cache(cache.data(), "/b");
    EXPECT_EQ(order(), (std::vector<std::string>{"/none", "/a"}));
    EXPECT_EQ(cache[2].state, DIRLOG_CACHE_FREE);
}

TEST_F(DirlogCacheList, FullCacheDropsTheLastEntry)
{
    // Fills every slot; the /d511 check below assumes the cache holds 512 entries, so that /d511
    // is the last one added.
    for (int i = 0; i < DIRLOG_CACHE_ENTRIES; ++i)
        add_dir_to_cache(cache.data(), ("/d" + std::to_string(i)).c_str(), i * 288);
    add_dir_to_cache(cache.data(), "/new", 999 * 288);
    int index;
    EXPECT_EQ(search_cache_for_dir(cache.data(), "/new", &index), 999 * 288);
    // An offset of 0 is a real position, the first record, and must not be read as a miss.
    EXPECT_EQ(search_cache_for_dir(cache.data(), "/d0", &index), 0);
    EXPECT_EQ(search_cache_for_dir(cache.data(), "/d511", &index), -1);
    EXPECT_EQ(index, -1);
}

// A logged-in session with the site's shared objects under a key of its own.
class DirlogSite : public ControlSession {
protected:
    void SetUp() override
    {
        ControlSession::SetUp();
        // A failed base setup has already stopped the test, so nothing here should touch the
        // shared objects.
        if (HasFatalFailure())
            return;
        std::filesystem::create_directories(dir + "/logs");
        std::filesystem::create_directories(dir + "/text");
        // A key of its own keeps this test's shared cache and lock apart from any other site on
        // the machine.
        key = free_site_key();
        site_config("");
        logging_initialized = 1;
        // The shared segments must exist before the cache can be attached to them.
        init_shm();
        attach_dirlog_cache();
        botscript_all_characters = 0;
        // Points at a file that does not exist, so directory events in tests that do not install a
        // script reach no real program.
        snprintf(botscript_path, sizeof(botscript_path), "%s/no-botscript", dir.c_str());
        dirlog = dir + "/logs/dirlog";
    }

    void TearDown() override
    {
        // The segments belong to the key chosen in SetUp and are released so that later tests
        // start empty. The globals are reset for the same reason.
        release_site_segments(key);
        logging_initialized = 0;
        userid = groupid = 0;
        snprintf(botscript_path, sizeof(botscript_path), "/bin/botscript");
        ControlSession::TearDown();
    }

    void site_config(const std::string& more)
    {
        // The ipc_key line is written in hex and put in front of every config, so tests that
        // rewrite the rights keep the same shared objects.
        char line[64];
        snprintf(line, sizeof(line), "ipc_key %x\n", static_cast<unsigned>(key));
        config(line + more);
    }

    // A bot script that appends each argument as "[arg]" and a line "--".
    std::string install_botscript()
    {
        std::string out = dir + "/bot.out";
        // Each argument becomes a bracketed line and each run ends with "--", so the output shows
        // exactly how the arguments were split. The script also prints a line to its own standard
        // output, which never reaches the output file.
        std::string script = write_file("bot.sh", "#!/bin/sh\nfor a; do printf '[%s]\\n' \"$a\"; done >> " + out +
                                                      "\necho -- >> " + out + "\necho noise\n");
        chmod(script.c_str(), 0755);
        snprintf(botscript_path, sizeof(botscript_path), "%s", script.c_str());
        return out;
    }

    // Runs the body as a logged-in user would: userid set and that effective id.
    template <class F>
    void as_user(unsigned uid, F body)
    {
        // userid is set before the effective id and cleared after it is restored, so the body sees
        // both.
        userid = uid;
        ASSERT_EQ(set_effective_uid(uid), 0);
        body();
        ASSERT_EQ(set_effective_uid(0), 0);
        userid = 0;
    }

    // find_in_dirlog under the lock, as the changes call it.
    bool find(const char* path, dirlog_record* r, off_t* where = nullptr)
    {
        off_t at;
        // The lock is taken only around the lookup, as the changes take it, so the cache and the
        // file are read in a consistent state.
        qorvex_lock();
        int fd = find_in_dirlog(r, path, &at);
        qorvex_unlock();
        // A negative descriptor means no record. On success the descriptor is closed here, and the
        // offset is passed back only when asked for.
        if (fd < 0)
            return false;
        close(fd);
        if (where)
            *where = at;
        return true;
    }

    std::string error_log() { return slurp(dir + "/logs/error.log"); }

    key_t key = 0;
    std::string dirlog;
};

TEST_F(DirlogSite, NewDirectoryIsAppendedOnceAndRenewedInPlace)
{
    groupid = 300;
    // zonecorr is added because the stored time includes that correction; the record must fall
    // between this value and the time after the call.
    time_t before = time(nullptr) + zonecorr;
    as_user(1001, [] {
        logdir("/site/a");
        logdir("/site/b");
    });
    auto recs = records_of(dirlog);
    ASSERT_EQ(recs.size(), 2u);
    // Two records of 288 bytes each.
    EXPECT_EQ(std::filesystem::file_size(dirlog), 576u);
    EXPECT_STREQ(recs[0].dirname, "/site/a");
    EXPECT_EQ(recs[0].status, DIRLOG_STATUS_NEW);
    EXPECT_EQ(recs[0].uploader, 1001);
    EXPECT_EQ(recs[0].group, 300);
    EXPECT_GE(recs[0].time, before);
    EXPECT_LE(recs[0].time, time(nullptr) + zonecorr);

    // The trailing "/" still reaches the record of "/site/a". The first call adds nothing because
    // no dirlog right is configured yet.
    dirlog_update("/site/a/", 5000, 0);   // without the "dirlog" right: nothing
    site_config("dirlog /site/* *\n");
    dirlog_update("/site/a/", 5000, 0);
    ASSERT_EQ(records_of(dirlog)[0].files, 1);

    // The record is reset in place: it gets the new uploader, zero counts, the same slot, and the
    // record count stays at two.
    as_user(1002, [] { logdir("/site/a"); });   // a second MKD of the path renews its record
    recs = records_of(dirlog);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].uploader, 1002);
    EXPECT_EQ(recs[0].files, 0);
    EXPECT_EQ(recs[0].bytes, 0u);
    EXPECT_STREQ(recs[1].dirname, "/site/b");
}

TEST_F(DirlogSite, LongPathIsStoredCutAndFoundUnderTheCutPath)
{
    // A 306-character path, longer than a stored name can hold.
    std::string path = "/site/" + std::string(300, 'x');
    logdir(path.c_str());
    auto recs = records_of(dirlog);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(strlen(recs[0].dirname), DIRLOG_NAME_MAX);
    dirlog_record r;
    EXPECT_TRUE(find(path.substr(0, DIRLOG_NAME_MAX).c_str(), &r));
    // The full path is cut the same way before the compare, so it finds the stored record.
    EXPECT_TRUE(find(path.c_str(), &r));   // lookups cut the same way
}

TEST_F(DirlogSite, CountsClimbTheParentsWithTheRight)
{
    site_config("dirlog /site/a/* *\n");
    logdir("/site/a");
    logdir("/site/a/b");
    logdir("/site/a/b/c");
    dirlog_update("/site/a/b/c", 100, 0);
    dirlog_update("/site/a/b", 50, 0);
    auto recs = records_of(dirlog);
    ASSERT_EQ(recs.size(), 3u);
    struct want { uint16_t files; uint64_t bytes; };
    // "/site/a/" itself matches "/site/a/*", "/site/" does not.
    const want after_add[] = {{2, 150}, {2, 150}, {1, 100}};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(recs[i].dirname);
        EXPECT_EQ(recs[i].files, after_add[i].files);
        EXPECT_EQ(recs[i].bytes, after_add[i].bytes);
    }

    // Each removal is clamped at zero. The first call leaves c at 0/0 and b at 1 file and 0 bytes,
    // not 150 - 1000. The second call takes b's files to 0.
    dirlog_update("/site/a/b/c", 1000, 1);   // never below 0
    dirlog_update("/site/a/b/c", 1000, 1);
    recs = records_of(dirlog);
    EXPECT_EQ(recs[2].files, 0);
    EXPECT_EQ(recs[2].bytes, 0u);
    EXPECT_EQ(recs[1].files, 0);
    EXPECT_EQ(recs[1].bytes, 0u);
}

TEST_F(DirlogSite, DeletedRecordComesBackWithTheUpload)
{
    site_config("dirlog /site/* *\n");
    as_user(1001, [] { logdir("/site/a"); });
    dirlog_update("/site/a", 10, 0);
    dirlog_edit("/site/a", nullptr, DIRLOG_STATUS_DELETED);
    ASSERT_EQ(records_of(dirlog)[0].status, DIRLOG_STATUS_DELETED);
    // The revived record starts from zero: 777 bytes, not 787, and uploader and time 0 instead of
    // the 1001 that created it.
    dirlog_update("/site/a", 777, 0);
    dirlog_record r = records_of(dirlog)[0];
    EXPECT_EQ(r.status, DIRLOG_STATUS_NEW);
    EXPECT_EQ(r.files, 1);
    EXPECT_EQ(r.bytes, 777u);
    EXPECT_EQ(r.uploader, 0);
    EXPECT_EQ(r.time, 0);
    EXPECT_STREQ(r.dirname, "/site/a");
}

TEST_F(DirlogSite, FileCountStopsAtItsLargestValue)
{
    site_config("dirlog /site/* *\n");
    dirlog_record r = record_named("/site/full");
    // One below the largest 16-bit count, so the second update would overflow.
    r.files = 65534;
    append_bytes(dirlog, &r, sizeof(r));
    dirlog_update("/site/full", 1, 0);
    dirlog_update("/site/full", 1, 0);
    // The file count stops at 65535 while the bytes still add up to 2.
    EXPECT_EQ(records_of(dirlog)[0].files, 65535);
    EXPECT_EQ(records_of(dirlog)[0].bytes, 2u);
}

TEST_F(DirlogSite, RenameMovesTheCacheEntryWithTheRecord)
{
    logdir("/site/old");
    logdir("/site/other");
    // A status of 0 leaves the status as it was; the record keeps its slot at offset 0.
    dirlog_edit("/site/old", "/site/new", 0);
    dirlog_record r;
    off_t where = -1;
    EXPECT_FALSE(find("/site/old", &r));
    ASSERT_TRUE(find("/site/new", &r, &where));
    EXPECT_EQ(where, 0);
    EXPECT_EQ(r.status, DIRLOG_STATUS_NEW);

    // A path remembered as absent is found once a rename gives it the record.
    EXPECT_FALSE(find("/site/third", &r));
    dirlog_edit("/site/other", "/site/third", DIRLOG_STATUS_NUKED);
    ASSERT_TRUE(find("/site/third", &r, &where));
    EXPECT_EQ(where, 288);
    EXPECT_EQ(r.status, DIRLOG_STATUS_NUKED);
}

TEST_F(DirlogSite, OutsideAppendEmptiesTheCache)
{
    logdir("/site/a");
    dirlog_record r;
    // Remembers "/site/b" as absent together with a file size of 288.
    EXPECT_FALSE(find("/site/b", &r));   // remembered as absent
    dirlog_record outside = record_named("/site/b");
    append_bytes(dirlog, &outside, sizeof(outside));

    off_t where;
    ASSERT_TRUE(find("/site/b", &r, &where));
    EXPECT_EQ(where, 288);
    // The size now read, 576, differs from the remembered 288, so the cache is emptied and the
    // file scanned again; the message carries both numbers.
    EXPECT_NE(error_log().find("external utility modified dirlog, remembered filesize 288 is not actual 576"),
              std::string::npos);
}

TEST_F(DirlogSite, DamagedFileIsSetAsideKeepingEveryCopyAndTheGoodRecords)
{
    dirlog_record good1 = record_named("/site/one");
    // Status 4 is not a status the reader accepts, so this record marks the file as damaged.
    dirlog_record bad = record_named("/site/bad", 4);
    dirlog_record good2 = record_named("/site/two");
    append_bytes(dirlog, &good1, sizeof(good1));
    append_bytes(dirlog, &bad, sizeof(bad));
    append_bytes(dirlog, &good2, sizeof(good2));
    std::string first_bytes = slurp(dirlog);

    dirlog_record r;
    EXPECT_FALSE(find("/site/one", &r));   // the scan meets the damaged record first
    // The set-aside copy holds all three records byte for byte, and the live file keeps only the
    // two valid ones, in their order.
    EXPECT_EQ(slurp(dirlog + ".damaged"), first_bytes);
    auto recs = records_of(dirlog);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_STREQ(recs[0].dirname, "/site/one");
    EXPECT_STREQ(recs[1].dirname, "/site/two");
    EXPECT_NE(error_log().find("your dirlog seems to be damaged"), std::string::npos);
    EXPECT_TRUE(find("/site/one", &r));

    // A name without its terminator damages the file too; the first copy stays.
    dirlog_record unterminated = record_named("");
    // Every byte of the name is 'x', so it has no terminator within the field.
    memset(unterminated.dirname, 'x', sizeof(unterminated.dirname));
    append_bytes(dirlog, &unterminated, sizeof(unterminated));
    std::string second_bytes = slurp(dirlog);
    EXPECT_FALSE(find("/site/nothing", &r));
    EXPECT_EQ(slurp(dirlog + ".damaged"), first_bytes);
    // An existing ".damaged" is never overwritten; the second damaged file goes to ".damaged.1".
    EXPECT_EQ(slurp(dirlog + ".damaged.1"), second_bytes);
    EXPECT_EQ(records_of(dirlog).size(), 2u);
}

TEST_F(DirlogSite, TornLastRecordIsCutBeforeTheNextAppend)
{
    dirlog_record whole = record_named("/site/whole");
    append_bytes(dirlog, &whole, sizeof(whole));
    // Four bytes of a record that was cut off: the file is now 292 bytes.
    append_bytes(dirlog, "torn", 4);
    logdir("/site/next");
    // The torn tail was cut back to 288 before the append, giving two whole records. A torn tail
    // is not treated as damage, so no copy is set aside.
    EXPECT_EQ(std::filesystem::file_size(dirlog), 576u);
    auto recs = records_of(dirlog);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_STREQ(recs[0].dirname, "/site/whole");
    EXPECT_STREQ(recs[1].dirname, "/site/next");
    EXPECT_FALSE(std::filesystem::exists(dirlog + ".damaged"));
}

TEST_F(DirlogSite, BotScriptGetsTheEventAndThePathAsOneArgument)
{
    std::string out = install_botscript();
    logdir("/site/new dir");
    dirlog_edit("/site/new dir", "/site/renamed", DIRLOG_STATUS_DELETED);
    // The space stays inside one argument. The rename with the deleted status reports DELDIR under
    // the new name.
    EXPECT_EQ(slurp(out), "[NEWDIR]\n[/site/new dir]\n--\n[DELDIR]\n[/site/renamed]\n--\n");
    // After the script the process is back to effective root and the lock is not held, so the
    // script ran outside the locked section.
    EXPECT_EQ(geteuid(), 0u);
    EXPECT_EQ(is_qorvex_locked(), 0);
}

TEST_F(DirlogSite, BotScriptRunsWithTheUsersIdsOutsideThePrivilegedSection)
{
    // The temporary directory and the output file are opened up so that user 1001 can reach the
    // script and append to the file.
    chmod(dir.c_str(), 0755);
    std::string out = dir + "/ids";
    std::ofstream(out).flush();
    chmod(out.c_str(), 0666);
    std::string script = write_file("ids.sh", "#!/bin/sh\nid -u >> " + out + "\nid -ru >> " + out + "\n");
    chmod(script.c_str(), 0755);
    snprintf(botscript_path, sizeof(botscript_path), "%s", script.c_str());
    as_user(1001, [] { logdir("/site/a"); });
    // Both the effective and the real id of the script are the user's.
    EXPECT_EQ(slurp(out), "1001\n1001\n");
}

TEST_F(DirlogSite, BotScriptIsNotGivenPathsWithShellCharacters)
{
    std::string out = install_botscript();
    // Each of these characters alone makes the path refused: shell operators, quotes,
    // redirections, backslash, tab and newline.
    const char* refused[] = {"/site/a&b", "/site/a;b", "/site/a|b", "/site/a`b`", "/site/$x", "/site/a\"b",
                             "/site/a'b", "/site/a<b", "/site/a>b", "/site/a\\b", "/site/a\tb", "/site/a\nb"};
    for (const char* p : refused) {
        SCOPED_TRACE(p);
        botscript_exec("NEWDIR", p);
        // The output file is never created, because the script never ran.
        EXPECT_FALSE(std::filesystem::exists(out));
    }
    EXPECT_NE(error_log().find("bad chars in path, not executing botscript. (path=/site/a;b)"), std::string::npos);

    // With this flag set, the same path is passed to the script unchanged.
    botscript_all_characters = 1;
    botscript_exec("NEWDIR", "/site/a;b");
    EXPECT_EQ(slurp(out), "[NEWDIR]\n[/site/a;b]\n--\n");
}

TEST_F(DirlogSite, ConcurrentNewDirectoriesAreEachRecordedOnce)
{
    constexpr int WRITERS = 4;
    constexpr int EACH = 40;
    std::vector<child_process> children;
    for (int w = 0; w < WRITERS; ++w) {
        // Each writer creates paths of its own and logs each one twice, so the second call must
        // find the first record, through the shared cache or the scan, and not append a duplicate.
        children.push_back(start_child([w] {
            for (int i = 0; i < EACH; ++i) {
                std::string path = "/site/w" + std::to_string(w) + "/d" + std::to_string(i);
                logdir(path.c_str());
                logdir(path.c_str());   // found again through the shared cache or the scan
            }
        }));
    }
    for (const auto& c : children)
        EXPECT_EQ(exit_status(wait_child(c, 60)), 0);

    auto recs = records_of(dirlog);
    std::set<std::string> names;
    for (const auto& r : recs)
        names.insert(r.dirname);
    // 4 × 40 = 160 records with 160 distinct names; a size that is a whole multiple of the record
    // shows no write was torn.
    EXPECT_EQ(recs.size(), static_cast<size_t>(WRITERS * EACH));
    EXPECT_EQ(names.size(), static_cast<size_t>(WRITERS * EACH));
    EXPECT_EQ(std::filesystem::file_size(dirlog) % sizeof(dirlog_record), 0u);
}

}  // namespace
