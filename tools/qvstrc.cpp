// qvstrc: compiles the site's readable reply-strings source into qvstrings.bin, the
// file the daemon loads at start-up, optionally checking every string's format line
// against the arguments its callers pass; or writes the headers that give the daemon's
// code the names of the string numbers and the arguments their callers pass.
//
// Usage: qvstrc [--signatures FILE] SOURCE OUTPUT
//        qvstrc --signatures FILE [--header HEADER] [--arguments HEADER]
//
// Source format, line by line:
//   # ...        a comment (anywhere, also inside a record)
//   @N           starts record N (decimal, 1..20000, each number once)
//   @@...        a text line that starts with "@" (the first "@" is dropped)
//   (empty)      ignored: the daemon skips empty lines of a record anyway
//   anything     a text line of the current record
// A record has 1..50 lines and at most 20480 bytes of text (its lines joined by LF).
// Every line but the last is sent as it stands, as a continued reply line; the last
// line is the printf format that receives the caller's arguments (write "%%" for a
// percent sign there). A line "%file:/path" shows that file instead. The four
// characters \r\n are kept as written; the daemon turns them into a line end. A text
// line cannot start with "#"; start it with a blank instead. A line holding only a
// blank gives an empty-looking continued line.
//
// Signature table (--signatures), one line per string number the daemon sends:
//   N name: %s %d   the name the code uses for N (lower-case snake_case, unique), then
//                   the conversions its callers pass, in order (nothing after the colon
//                   for none); "#" lines are comments.
// With a table, each record's last line must take exactly those argument types
// (flags, width and precision are free; "*" widths and "$" positions are refused),
// every record must be in the table, and numbers the source lacks are warned about.
//
// --header writes the enum str::id of the table's names, --arguments the table of
// argument types by number that the daemon checks a strings file against as it loads
// it. Each file is left alone when it already holds its text, so a table edit that
// changes no name or argument list recompiles nothing.
//
// The output is written to a temporary file beside OUTPUT and renamed over it, so a
// failed run leaves the previous file in place. Exit status 0 on success, 1 on any
// error, 2 on bad usage.
#include "strings_compiler.h"

#include "base/fileio.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Reads all of path into out; false with errno set.
static bool read_file(const char* path, std::string& out)
{
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int saved = errno;
            ::close(fd);
            errno = saved;
            return false;
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    return ::close(fd) == 0;
}

// Replaces path with data through a temporary file in the same directory, so readers
// see the old file or the new one, never a part. False with errno set.
static bool write_file_atomic(const std::string& path, const std::string& data)
{
    std::string tmp = path + ".XXXXXX";
    int fd = ::mkstemp(tmp.data());
    if (fd < 0)
        return false;
    // mkstemp makes the file 0600; the daemon may read it under another user id.
    bool ok = ::fchmod(fd, 0644) == 0
              && write_full(fd, data.data(), data.size()) == 0
              && ::fsync(fd) == 0;
    int saved = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        (void) ::unlink(tmp.c_str());   // best effort: the error below is what matters
        errno = saved;
    }
    return ok;
}

static void print_errors(const char* file, const std::vector<compile_error>& errors)
{
    for (const auto& e : errors) {
        if (e.line > 0)
            std::fprintf(stderr, "qvstrc: %s:%d: %s\n", file, e.line, e.message.c_str());
        else
            std::fprintf(stderr, "qvstrc: %s: %s\n", file, e.message.c_str());
    }
}

static int usage()
{
    std::fprintf(stderr, "usage: qvstrc [--signatures FILE] SOURCE OUTPUT\n"
                         "       qvstrc --signatures FILE [--header HEADER] [--arguments HEADER]\n");
    return 2;
}

// Reads and parses the signature table; false after printing why.
static bool load_signatures(const char* path, std::vector<signature>& table)
{
    std::string text;
    if (!read_file(path, text)) {
        std::fprintf(stderr, "qvstrc: %s: %s\n", path, std::strerror(errno));
        return false;
    }
    std::vector<compile_error> errors;
    table = parse_signatures(text, errors);
    print_errors(path, errors);
    return errors.empty();
}

// Writes text to path unless the file already holds it. False after printing why.
static bool write_if_changed(const char* path, const std::string& text)
{
    std::string old;
    if (read_file(path, old) && old == text)
        return true;
    if (!write_file_atomic(path, text)) {
        std::fprintf(stderr, "qvstrc: %s: %s\n", path, std::strerror(errno));
        return false;
    }
    return true;
}

static int write_headers(const char* sig_path, const char* header_path, const char* arguments_path)
{
    std::vector<signature> table;
    if (!load_signatures(sig_path, table))
        return 1;
    if (header_path != nullptr && !write_if_changed(header_path, ids_header(table)))
        return 1;
    if (arguments_path != nullptr && !write_if_changed(arguments_path, arguments_header(table)))
        return 1;
    return 0;
}

int main(int argc, char** argv)
{
    const char* sig_path = nullptr;
    const char* header_path = nullptr;
    const char* arguments_path = nullptr;
    std::vector<const char*> files;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--signatures") == 0) {
            if (++i >= argc || sig_path != nullptr)
                return usage();
            sig_path = argv[i];
        } else if (std::strcmp(argv[i], "--header") == 0) {
            if (++i >= argc || header_path != nullptr)
                return usage();
            header_path = argv[i];
        } else if (std::strcmp(argv[i], "--arguments") == 0) {
            if (++i >= argc || arguments_path != nullptr)
                return usage();
            arguments_path = argv[i];
        } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            return usage();
        } else {
            files.push_back(argv[i]);
        }
    }
    if (header_path != nullptr || arguments_path != nullptr)
        return sig_path != nullptr && files.empty() ? write_headers(sig_path, header_path, arguments_path)
                                                    : usage();
    if (files.size() != 2)
        return usage();
    const char* src_path = files[0];
    const char* out_path = files[1];

    std::string src;
    if (!read_file(src_path, src)) {
        std::fprintf(stderr, "qvstrc: %s: %s\n", src_path, std::strerror(errno));
        return 1;
    }
    std::vector<compile_error> errors;
    std::vector<strings_record> records = parse_strings_source(src, errors);
    if (!errors.empty()) {
        print_errors(src_path, errors);
        return 1;
    }

    if (sig_path != nullptr) {
        std::vector<signature> table;
        if (!load_signatures(sig_path, table))
            return 1;
        std::vector<std::uint32_t> missing;
        check_signatures(records, table, errors, missing);
        for (auto id : missing)
            std::fprintf(stderr, "qvstrc: warning: %s has no text for string %u\n", src_path, id);
        if (!errors.empty()) {
            print_errors(src_path, errors);
            return 1;
        }
    }

    if (!write_file_atomic(out_path, encode_strings(records))) {
        std::fprintf(stderr, "qvstrc: %s: %s\n", out_path, std::strerror(errno));
        return 1;
    }
    return 0;
}
