/*
 * Serves the cloud's command for a part of the log. Dump turns the bounds into local date-times,
 * SelectLogLines collects the lines stamped between them, and compressString packs the excerpt as
 * a zlib stream in Base64. Stamps are found in two layouts, a JSON object's "time" member and
 * plain text from the sixth character on; lines without a readable stamp are left out. Answers go
 * out one at a time: while dumping_ is set, new commands queue in waiting_, and the sender's
 * callback starts the next one.
 */
#include "bridge/log_dump.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <limits>
#include <new>
#include <vector>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "cloud/cloud_message.h"

namespace lokmar::bridge {
namespace {

constexpr std::size_t kStampLength = 19;
constexpr std::size_t kShortestStampedLine = 29;

// 2000 is a leap year by the 400 rule, while 1900 divides by 4 and by 100 and is not.
bool IsLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(std::int64_t year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // month indexes the table, so it must already be within 1 to 12.
    return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// "2006-01-02T15:04:05" with `sep` in place of the T; every field in its range.
std::optional<LogDateTime> ParseStamp(std::string_view s, char sep, std::string* why) {
    auto fail = [&](const char* reason) -> std::optional<LogDateTime> {
        if (why) *why = std::string(kNoDateError) + ": \"" + std::string(s) + "\": " + reason;
        return std::nullopt;
    };
    // A "d" stands for a digit and the "?" for the separator the caller chose.
    static constexpr char kLayout[] = "dddd-dd-dd?dd:dd:dd";
    if (s.size() != kStampLength) return fail("not 19 bytes");
    for (std::size_t i = 0; i < kStampLength; ++i) {
        const char want = kLayout[i] == '?' ? sep : kLayout[i];
        const bool ok = want == 'd' ? s[i] >= '0' && s[i] <= '9' : s[i] == want;
        if (!ok) return fail("not in the form 2006-01-02T15:04:05");
    }
    // Runs after the layout check, so it meets digits only, and four of them at most can't
    // overflow. In "2006-01-02T15:04:05", num(5, 2) reads "01" as 1.
    auto num = [&](std::size_t at, std::size_t len) {
        int v = 0;
        for (std::size_t i = at; i < at + len; ++i) v = v * 10 + (s[i] - '0');
        return v;
    };
    LogDateTime t;
    t.year = num(0, 4);
    t.month = num(5, 2);
    t.day = num(8, 2);
    t.hour = num(11, 2);
    t.minute = num(14, 2);
    t.second = num(17, 2);
    // Must come before the day check, which looks the month up in DaysIn.
    if (t.month < 1 || t.month > 12) return fail("month out of range");
    if (t.day < 1 || t.day > DaysIn(t.year, t.month)) return fail("day out of range");
    if (t.hour > 23) return fail("hour out of range");
    if (t.minute > 59) return fail("minute out of range");
    if (t.second > 59) return fail("second out of range");
    return t;
}

// Byte offset after the first `n` characters; a malformed byte counts as one character.
std::size_t SkipCharacters(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t count = 0; count < n && i < s.size(); ++count) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The lead byte tells the length of a UTF-8 sequence: 0xC3 masked with 0xE0 is 0xC0, so
        // two bytes.
        std::size_t len = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 1;
        // A sequence cut off by the end of the text counts as one byte, which keeps the reads
        // below and the returned offset within the text.
        if (i + len > s.size()) len = 1;
        for (std::size_t k = 1; k < len; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) {
                len = 1;
                break;
            }
        }
        i += len;
    }
    return i;
}

// The stamp at the sixth character. *stamp gets the 19 bytes read and *why the reason when they
// are there but are no date-time.
std::optional<LogDateTime> DateAtSixth(std::string_view line, std::string_view* stamp, std::string* why) {
    // Too short a line leaves *why empty, so GetDateFromLine logs nothing about it.
    if (line.size() < kShortestStampedLine) return std::nullopt;
    // Characters and bytes can differ: after five ASCII characters the stamp starts at byte 5, but
    // at byte 6 if one of them takes two bytes.
    const std::size_t at = SkipCharacters(line, 5);
    if (line.size() - at < kStampLength) return std::nullopt;
    *stamp = line.substr(at, kStampLength);
    return ParseStamp(*stamp, 'T', why);
}

// The line with its colour codes (ESC [ digits/semicolons m) taken out, as far as the stamp rule
// needs it: once 64 bytes are kept the rest cannot change the outcome.
std::string WithoutColours(std::string_view line) {
    std::string out;
    std::size_t i = 0;
    // Five characters take at most 20 bytes and the stamp 19, so 39 bytes are enough to find it,
    // and 64 also exceeds the shortest length accepted.
    while (i < line.size() && out.size() < 64) {
        if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
            std::size_t j = i + 2;
            while (j < line.size() && ((line[j] >= '0' && line[j] <= '9') || line[j] == ';')) ++j;
            // Only a complete code ending in "m" is dropped; other escape sequences stay and count
            // as characters.
            if (j < line.size() && line[j] == 'm') {
                i = j + 1;
                continue;
            }
        }
        out.push_back(line[i++]);
    }
    return out;
}

std::string Base64(const std::string& bytes) {
    // Every three bytes begun take four characters, and EVP_EncodeBlock adds a NUL: 4 bytes need 4
    // * 2 + 1 = 9. It returns 8, and the resize below cuts the NUL off.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
};

}  // namespace

LogDateTime LocalDateTime(std::int64_t unix_seconds) {
    const std::time_t tt = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    if (!localtime_r(&tt, &tm)) {
        // A time that localtime_r can't express becomes the earliest or the latest date-time, so
        // that it still works as a bound in comparisons.
        if (unix_seconds < 0) return LogDateTime{std::numeric_limits<std::int64_t>::min(), 1, 1, 0, 0, 0};
        return LogDateTime{std::numeric_limits<std::int64_t>::max(), 12, 31, 23, 59, 59};
    }
    // tm_year counts from 1900 and tm_mon from 0: 119 and 8 stand for September 2019.
    return LogDateTime{static_cast<std::int64_t>(tm.tm_year) + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec};
}

Result<LogDateTime> GetDateFromLine(std::string_view line) {
    std::string_view stamp;
    std::string why;
    const auto t = DateAtSixth(line, &stamp, &why);
    if (!t) {
        if (!why.empty()) logx::Error(why);
        return Result<LogDateTime>::Fail(kNoDateError);
    }
    logx::Info(std::string(stamp));
    return *t;
}

std::optional<LogDateTime> LineTimestamp(std::string_view line) {
    if (!line.empty() && line.front() == '{') {
        const auto doc = nlohmann::json::parse(line, nullptr, false);
        // A line that starts with "{" but does not parse as an object goes on to the plain text
        // rule. A real object is judged by its "time" alone.
        if (doc.is_object()) {
            const auto time = doc.find("time");
            if (time == doc.end() || !time->is_string()) return std::nullopt;
            const auto& text = time->get_ref<const std::string&>();
            if (text.size() < kStampLength) return std::nullopt;
            // Only the first 19 bytes count, so a fraction or zone after the seconds is ignored.
            return ParseStamp(std::string_view(text).substr(0, kStampLength), ' ', nullptr);
        }
    }
    std::string_view stamp;
    // stamp points into the temporary text without colours and must not be read after this
    // statement; the date-time returned is a copy.
    return DateAtSixth(WithoutColours(line), &stamp, nullptr);
}

std::string compressString(const std::string& text) {
    z_stream zs{};
    if (deflateInit(&zs, Z_DEFAULT_COMPRESSION) != Z_OK) throw std::bad_alloc();
    std::string out;
    std::vector<unsigned char> chunk(64 * 1024);
    std::size_t fed = 0;
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        if (zs.avail_in == 0 && fed < text.size()) {
            // avail_in is narrower than size_t on 64-bit platforms, so the text is fed in parts of
            // at most 1 GiB.
            const std::size_t n = std::min<std::size_t>(text.size() - fed, 1u << 30);
            zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data() + fed));
            zs.avail_in = static_cast<uInt>(n);
            fed += n;
        }
        zs.next_out = chunk.data();
        zs.avail_out = static_cast<uInt>(chunk.size());
        // Z_FINISH applies from the moment the last part is handed over and is repeated until the
        // stream ends. An empty text gets it on the first pass and still yields a complete zlib
        // stream.
        rc = deflate(&zs, fed == text.size() ? Z_FINISH : Z_NO_FLUSH);
        if (rc == Z_STREAM_ERROR) break;  // cannot happen on a stream set up as above
        // avail_out is what deflate left unused, so only the filled front of the chunk is kept.
        out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - zs.avail_out);
    }
    deflateEnd(&zs);
    return Base64(out);
}

Error SelectLogLines(const std::string& path, const std::optional<LogDateTime>& from,
                     const std::optional<LogDateTime>& to, std::int64_t last, std::string* excerpt,
                     std::size_t* selected) {
    excerpt->clear();
    if (selected) *selected = 0;
    // Without blocking: a FIFO put at the log's path must not hold the loop waiting for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return "can't open " + path + ": " + std::strerror(errno);
    FdCloser closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return "can't examine " + path + ": " + std::strerror(errno);
    // Opening succeeds for directories and FIFOs too, so the type is checked on the open
    // descriptor before any read.
    if (!S_ISREG(st.st_mode)) return path + " is not a regular file";
    if (!to || last < 0) return "";  // nothing can be selected: the file only had to be there

    // Used when last is positive, to hold no more than that many lines: with last = 2 and matches
    // A, B, C it ends with B and C. With last = 0 every match goes straight into the excerpt.
    std::deque<std::string> newest;
    std::size_t count = 0;
    auto take = [&](std::string_view line) {
        const auto t = LineTimestamp(line);
        // Both bounds are inclusive, and a missing "from" leaves the start open.
        if (!t || *t > *to || (from && *t < *from)) return;
        ++count;
        if (last > 0) {
            newest.emplace_back(line);
            if (newest.size() > static_cast<std::uint64_t>(last)) newest.pop_front();
        } else {
            excerpt->push_back('\n');
            excerpt->append(line);
        }
    };

    // Only as far as the file reached when opened: the logger appends while this reads.
    auto left = static_cast<std::uint64_t>(st.st_size);
    std::vector<char> buf(64 * 1024);
    std::string carry;  // a line that runs across reads
    while (left > 0) {
        const ssize_t n = ::read(fd, buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left)));
        if (n < 0) {
            if (errno == EINTR) continue;
            const std::string err = "can't read " + path + ": " + std::strerror(errno);
            // Lines may already have been added, and a failed read must not hand back part of an
            // excerpt.
            excerpt->clear();
            return err;
        }
        if (n == 0) break;  // truncated meanwhile
        left -= static_cast<std::uint64_t>(n);
        std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
        for (std::size_t lf; (lf = chunk.find('\n')) != std::string_view::npos; chunk.remove_prefix(lf + 1)) {
            // A line that lies whole in the buffer is passed on without a copy. One that was
            // split, such as "ab" then "c" and a newline, is joined in carry first.
            if (carry.empty()) {
                take(chunk.substr(0, lf));
            } else {
                carry.append(chunk.substr(0, lf));
                take(carry);
                carry.clear();
            }
        }
        carry.append(chunk);
    }
    // The last line counts even when no newline ends it.
    if (!carry.empty()) take(carry);

    for (const auto& line : newest) {
        excerpt->push_back('\n');
        excerpt->append(line);
    }
    // count includes lines that were later pushed out of the deque, so with a limit the deque's
    // size is the number reported.
    if (selected) *selected = last > 0 ? newest.size() : count;
    return "";
}

void LogDump::CmdSystemDumpLog(const std::shared_ptr<const cloud::Command>& cmd) {
    if (!dumping_) return Dump(*cmd);
    if (waiting_.size() >= kMaxWaitingDumps) {
        // The dropped command gets no answer; the warning is its only trace.
        logx::Warn("<flh> Dropped a cmd.system.dump_log command: ", kMaxWaitingDumps, " dumps are already waiting");
        return;
    }
    waiting_.push_back(cmd);
}

void LogDump::DumpNext() {
    // Cleared first because Dump sets it again when it sends an answer.
    dumping_ = false;
    if (waiting_.empty()) return;
    const auto next = std::move(waiting_.front());
    waiting_.pop_front();
    Dump(*next);
}

void LogDump::Dump(const cloud::Command& cmd) {
    cloud::CloudResponse answer;
    answer.Corid = cmd.resp_to;
    answer.Timeout = cmd.timeout;
    answer.Task = "cmd.system.dump_log";

    // Unparsable values, and an empty "from", read as 0; an empty "to" means now.
    std::optional<LogDateTime> from, to;
    // No "from" leaves the start open, but no "to" makes SelectLogLines choose nothing, and the
    // answer is then a 200 with an empty excerpt packed.
    if (cmd.Param("from")) from = LocalDateTime(cmd.ParamInt("from"));
    if (const auto raw = cmd.Param("to")) to = LocalDateTime(raw->empty() ? cloud::NowUnix() : cmd.ParamInt("to"));
    const std::int64_t last = cmd.ParamInt("lines");

    // The lines this thread holds back belong in the dump too.
    logx::FlushHeldLines();
    std::string excerpt;
    std::size_t selected = 0;
    const Error err = logFile_.empty() ? "no log file configured"
                                       : SelectLogLines(logFile_, from, to, last, &excerpt, &selected);
    if (err.empty()) {
        // One line for the whole dump: a line per stamp read would feed the file being dumped.
        logx::Info("<flh> Log dump: ", selected, " lines selected");
        std::string encoded = compressString(excerpt);
        // The swap releases the excerpt's memory, which clear() need not do, before the answer is
        // serialized.
        std::string().swap(excerpt);
        logx::Info(encoded);
        answer.Code = 200;
        answer.Reason = "OK";
        answer.Data = std::move(encoded);
    } else {
        logx::Error("<flh> Log dump: ", err);
        // Any failure to read the log gives this same code and reason; the details go to the log
        // only.
        answer.Code = 500;
        answer.Reason = "Log file not available";
    }
    answer.Timestamp = cloud::NowUnix();
    // In this mode nothing is sent and dumping_ stays false, so no callback is needed to let the
    // next command run.
    if (debugmode_) return;
    // Without a session the sender drops it; either way the next dump may go once it is decided.
    dumping_ = true;
    // dumping_ is set before the call because a callback run from inside send_ would clear it;
    // setting it afterwards would leave later commands queued with nothing to start them. The
    // callback ignores the outcome, so a dropped answer does not hold up the queue.
    send_(answer.Serialize(), [this](bool) { DumpNext(); });
}

}  // namespace lokmar::bridge
