/*
 * Tries what the daemon needs to start, one step after another, and turns the outcome into a
 * report with a verdict and an exit status. A Runner works through configuration, clock, work
 * directory, store, broker and cloud; an unusable configuration ends the run, since the later
 * steps read the decoded record. Steps append to one shared list, so call order is report order,
 * and a failed step marks the ones that depend on it as skipped. One deadline covers the whole
 * run, and network waits are cut to what is left of it. The finished result is masked, then
 * printed as text or JSON.
 */
#include "app/diagnose.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <openssl/x509_vfy.h>
#include <sys/timex.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <nlohmann/json.hpp>
#include <deque>
#include <optional>

#include "app/config_check.h"
#include "app/diagnose_probe.h"
#include "app/version.h"
#include "base/configs.h"
#include "base/file_util.h"
#include "base/log.h"
#include "bus/hub_api_client.h"
#include "bus/hub_message.h"
#include "cloud/http_client.h"
#include "store/records.h"
#include "util/url.h"

namespace lokmar {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Below this the store's next write, or the log's next rotation, may fail.
constexpr unsigned long long kMinFreeBytes = 1ull << 20;
// The same two topics Daemon::Start gives its discovery responder, request first and report
// second. Change them together, or a running daemon will look absent here.
const char* const kDiscoveryRequestTopic = "pt:j1/mt:cmd/rt:discovery";
const char* const kDiscoveryReportTopic = "pt:j1/mt:evt/rt:discovery";

// Formats seconds since the epoch in UTC, so 0 becomes 1970-01-01T00:00:00Z. That form takes 20
// characters and a terminator, well within the 32-byte buffer.
std::string UtcText(long long unix_seconds) {
    const std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// Names the effective user. An id without a password entry is normal in containers and gives a
// null record, so the number is shown instead, as in "uid 1000".
std::string UserName() {
    const passwd* pw = ::getpwuid(::geteuid());
    return pw ? pw->pw_name : "uid " + std::to_string(::geteuid());
}

std::string Quote(const std::string& s) { return "\"" + s + "\""; }

// Why the user running the check may not use `path` in `mode` (access(2) bits), "" when it may.
std::string AccessProblem(const std::string& path, int mode) {
    if (::access(path.c_str(), mode) == 0) return "";
    // Saved before any string is built, because an allocation in between may overwrite errno.
    const int err = errno;
    // access() accepts or refuses the requested bits as a whole, so the text lists what was asked
    // for, not which bit was missing. R_OK | W_OK | X_OK on a closed directory gives "cannot read,
    // write, enter DIR: Permission denied".
    std::string what;
    if (mode & R_OK) what += "read";
    if (mode & W_OK) what += what.empty() ? "write" : ", write";
    if (mode & X_OK) what += what.empty() ? "enter" : ", enter";
    return "cannot " + what + " " + path + ": " + std::strerror(err);
}

// Rounds down to whole MiB: 1572864 bytes (1.5 MiB) shows as "1 MiB", and anything below 1048576
// as "0 MiB".
std::string MiB(unsigned long long bytes) { return std::to_string(bytes >> 20) + " MiB"; }

// Holds the state of a single run. Configuration() fills cfg_ and config_file_ and ClockStep() the
// clock findings; the later steps read both, so the order in Run() matters.
class Runner {
public:
    // The deadline is fixed here, on the steady clock, so a time service that sets the wall clock
    // during the run neither shortens nor stretches it.
    Runner(std::string work_dir, const DiagnosisLimits& limits)
        : work_dir_(std::move(work_dir)), limits_(limits), end_(Clock::now() + limits.whole) {}

    // To be called once per Runner: Finish() moves the collected steps out.
    Diagnosis Run() {
        // The names listed here repeat those the steps below record, in the same order, so a
        // report has the same entries whether or not the configuration could be used. A new step
        // needs its name added here too.
        if (!Configuration()) {
            for (const char* name : {"clock", "work-dir", "store", "broker-lookup", "broker-connect", "broker-mqtt", "hub-core",
                                     "daemon", "cloud-lookup", "cloud-connect", "cloud-tls", "shard-url", "shard-lookup",
                                     "shard-connect", "shard-tls"})
                Skip(name, "not tried: the configuration cannot be used");
            return Finish();
        }
        ClockStep();
        WorkDirStep();
        StoreStep();
        BrokerSteps();
        CloudSteps();
        return Finish();
    }

private:
    // ---- bookkeeping

    struct Timer {
        // Counting starts when the object is made, which is why a step declares its Timer before
        // doing any work.
        Clock::time_point start = Clock::now();
        long long ms() const { return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count(); }
    };

    // Appends to the report. Position matters: Finish() takes the first FAIL in the list as the
    // one the verdict names, so a step must be added before those that depend on it. Cause and
    // check are filled for failures and stay empty otherwise.
    void Add(const char* name, const char* status, std::string detail, long long ms, std::string cause = "",
             std::string check = "") {
        d_.steps.push_back({name, status, std::move(detail), ms, std::move(cause), std::move(check)});
    }
    void Ok(const char* name, std::string detail, const Timer& t) { Add(name, "ok", std::move(detail), t.ms()); }
    // The elapsed time is read when this is called, so call it once the work being timed has
    // ended.
    void Fail(const char* name, std::string detail, const Timer& t, std::string cause, std::string check) {
        Add(name, "FAIL", std::move(detail), t.ms(), std::move(cause), std::move(check));
    }
    // A skipped step did no work and is listed with 0 ms.
    void Skip(const char* name, std::string why) { Add(name, "skip", std::move(why), 0); }

    // A step's time-out, cut to what is left of the whole run.
    milliseconds Budget(milliseconds limit) const {
        // Negative once the deadline has passed, hence the floor at zero. With a limit of 5000 ms
        // and 1200 ms left the step gets 1200; with the deadline 30 ms ago it gets 0.
        const auto left = std::chrono::duration_cast<milliseconds>(end_ - Clock::now());
        return std::max(0ms, std::min(limit, left));
    }
    // Records the skip for `name` itself when it returns true, so the caller must go on with the
    // step after it or the name would be listed twice.
    bool OutOfTime(const char* name) {
        // The cast in Budget() drops fractions, so less than one whole millisecond left already
        // counts as out of time.
        if (Budget(1ms).count() > 0) return false;
        Skip(name, "not tried: the diagnosis's time is up");
        return true;
    }

    Diagnosis Finish() {
        // A last guard: whatever a peer echoed, no secret is shown.
        for (auto& s : d_.steps)
            for (std::string* text : {&s.detail, &s.cause, &s.check}) Scrub(*text);
        // Points into d_.steps, which is safe to hold because nothing is added to the list from
        // here on.
        const DiagnosisStep* first = nullptr;
        int failed = 0, skipped = 0;
        for (const auto& s : d_.steps) {
            if (s.status == "FAIL" && !first) first = &s;
            // A comparison adds 0 or 1, so these two lines count the failed and the skipped steps.
            failed += s.status == "FAIL";
            skipped += s.status == "skip";
        }
        // Tested before the ordinary failure: an unusable configuration is also a FAIL step, but
        // it gets exit status 2, the status Daemon::Start returns for it, rather than 1.
        if (!config_usable_) {
            d_.exit_status = 2;
            d_.verdict = "FAIL: the configuration cannot be used (" + (first ? first->detail : std::string()) +
                         "); the daemon would not start";
        } else if (first) {
            d_.exit_status = 1;
            // The first failure is named because later ones are often its consequences; the count
            // of failed steps follows only when there is more than one.
            d_.verdict = "FAIL at " + first->name + ": " + first->cause;
            if (failed > 1) d_.verdict += " (" + std::to_string(failed) + " steps failed)";
        } else {
            // Skipped steps alone do not change the exit status; their number is added to the
            // verdict.
            d_.exit_status = 0;
            d_.verdict = "ok: every step the daemon needs works";
            if (skipped > 0) d_.verdict += " (" + std::to_string(skipped) + " skipped)";
        }
        // The verdict is put together after the steps were masked, partly from fixed text, and
        // gets the same treatment before it leaves.
        Scrub(d_.verdict);
        return std::move(d_);
    }

    // Replaces both configured secrets wherever they occur in the text. It knows no other secret,
    // so a step that handles one, such as the stored hub key, must keep it out of its text by
    // itself.
    void Scrub(std::string& text) const {
        for (const std::string* secret : {&cfg_.MqttPassword, &cfg_.SecurityKey}) {
            // find() matches an empty string at every position, so an unset secret would fill the
            // text with masks.
            if (secret->empty()) continue;
            // The search resumes behind the mask just written. Starting again at the same place
            // would loop forever on a secret that also occurs within the mask.
            for (std::size_t at = 0; (at = text.find(*secret, at)) != std::string::npos; at += std::strlen(kSecretMask))
                text.replace(at, secret->size(), kSecretMask);
        }
    }

    // ---- the steps

    bool Configuration() {
        Timer t;
        std::vector<std::string> checked;
        // Runs the same check as -t, so both agree on which files are read and what is wrong with
        // them.
        const auto problems = CheckConfiguration(work_dir_, &checked);
        if (!problems.empty()) {
            config_usable_ = false;
            // The first problem is quoted in full and the others are only counted: three problems
            // give the first one's text and "(and 2 more)".
            std::string detail = problems.front().Text();
            if (problems.size() > 1) detail += " (and " + std::to_string(problems.size() - 1) + " more)";
            Fail("configuration", detail, t, "the daemon would refuse this configuration and stop with exit status 2",
                 "qorva-lokmar -t -c " + work_dir_ + " lists every problem with its file, line and column");
            return false;
        }
        // CheckConfiguration lists the configuration first and the manifest last. The first is the
        // live file, or the defaults when no live file exists yet.
        config_file_ = checked.front();
        cfg_.WorkDir = work_dir_;
        cfg_.path = JoinPath(cfg_.GetDataDir(), "config.json");
        const Result<std::string> text = ReadFile(config_file_);
        // The check above decoded into a record of its own and did not hand it back, so the file
        // is read again to fill cfg_. The read result is tested first, as there is no text to
        // decode after a failed read.
        if (!text || !cfg_.Decode(*text, config_file_).empty()) {
            // Read a moment ago without a fault: it changed under us.
            config_usable_ = false;
            Fail("configuration", config_file_ + " changed while it was read", t, "something is writing the configuration",
                 "run the diagnosis again");
            return false;
        }
        std::string detail = "read " + config_file_ + " and " + checked.back();
        // The two paths differ just when the check fell back to the defaults, which is the state
        // before a first start and not a failure.
        if (config_file_ != cfg_.path) detail += "; " + cfg_.path + " does not exist yet: the daemon copies the defaults there at its first start";
        if (cfg_.DebugMode) detail += "; debug mode is on: the daemon does not use the cloud";
        Ok("configuration", detail, t);
        return true;
    }

    // Judges the wall clock in two ways: against the build date, which can fail the step, and by
    // the kernel's synchronisation state, which is only reported. Both findings are kept for
    // TlsStep(), which needs them to tell a bad certificate from a bad clock.
    void ClockStep() {
        Timer t;
        const long long now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        now_text_ = UtcText(now);
        // Zeroed, so `modes` is 0 and adjtimex() only reads the state. Setting a mode bit would
        // try to change the clock and need privileges.
        timex tx{};
        const int state = ::adjtimex(&tx);
        // A return of -1 means the call failed and says nothing about the clock. That is kept
        // apart from "not synchronised", and the reason is taken from errno below before another
        // call can change it.
        sync_known_ = state != -1;
        // Counts as synchronised only if the call worked, did not return TIME_ERROR and left
        // STA_UNSYNC clear.
        synced_ = sync_known_ && state != TIME_ERROR && !(tx.status & STA_UNSYNC);
        const std::string sync = !sync_known_ ? "synchronisation unknown (" + std::string(std::strerror(errno)) + ")"
                                 : synced_    ? "synchronised"
                                              : "not synchronised (the kernel reports STA_UNSYNC: no time service has set it)";
        const long long built = Build().date;
        // A clock that reads earlier than the moment this program was built must be wrong,
        // synchronised or not. A build date of 0 or less switches the comparison off.
        if (built > 0 && now < built) {
            plausible_ = false;
            Fail("clock", "reads " + now_text_ + ", before this build's date " + UtcText(built) + "; " + sync, t,
                 "the clock was never set: certificates cannot be checked against it, so TLS to the cloud fails",
                 "timedatectl status; the time service (systemd-timesyncd or another) and its access to its servers; the "
                 "real-time clock's battery");
            return;
        }
        Ok("clock", "reads " + now_text_ + ", " + sync, t);
    }

    // Checks directories, configuration, log file and free space in turn and ends at the first
    // problem, so the step yields exactly one entry. Permissions are asked for with access(),
    // without creating or writing a file.
    void WorkDirStep() {
        Timer t;
        const std::string user = UserName();
        auto fail = [&](const std::string& problem) {
            // Only the message text reaches this point, so a read-only mount is recognised by the
            // system's wording for EROFS in it. A caller must therefore keep the strerror() text
            // in the problem it passes.
            const bool read_only = problem.find(std::strerror(EROFS)) != std::string::npos;
            Fail("work-dir", problem + " (as user " + user + ")", t,
                 read_only ? "the file system is mounted read-only: the daemon cannot keep its configuration or requests"
                           : "the daemon, run as the same user, could not either: it cannot keep its configuration or requests",
                 "the owner and mode of each directory on the path (ls -ld), and the user the service runs as");
        };
        struct stat st {};
        // The lambda returns nothing, so "return fail(...)" records the failure and leaves the
        // step in one statement.
        if (::stat(work_dir_.c_str(), &st) != 0) return fail("work directory " + work_dir_ + ": " + std::strerror(errno));
        if (!S_ISDIR(st.st_mode)) return fail("work directory " + work_dir_ + " is not a directory");
        const std::string data = cfg_.GetDataDir();
        // Free space is measured where the daemon will write. The data directory may be a mount of
        // its own, so it replaces the work directory here once it is known to exist.
        std::string space_of = work_dir_;
        // An existing data directory must itself be readable, writable and searchable. Without one
        // it is the work directory that must allow a new entry, which takes write and search
        // permission.
        if (::stat(data.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return fail(data + " is not a directory");
            if (auto p = AccessProblem(data, R_OK | W_OK | X_OK); !p.empty()) return fail(p);
            space_of = data;
        } else if (auto p = AccessProblem(work_dir_, W_OK | X_OK); !p.empty()) {
            return fail(p + " (the daemon creates " + data + " there)");
        }
        if (FileExists(cfg_.path))
            if (auto p = AccessProblem(cfg_.path, R_OK); !p.empty()) return fail(p);
        // Before a first start the daemon has to copy the defaults, so they must be readable by
        // the same user.
        if (config_file_ != cfg_.path)
            if (auto p = AccessProblem(config_file_, R_OK); !p.empty()) return fail(p);
        std::string log_note;
        if (!cfg_.LogFile.empty()) {
            const std::string log = cfg_.LogFile;
            // An existing log file needs write permission on the file; for a missing one the
            // directory must allow creating it.
            if (::stat(log.c_str(), &st) == 0) {
                if (auto p = AccessProblem(log, W_OK); !p.empty()) return fail("log file: " + p);
            } else {
                const auto slash = log.rfind('/');
                // "lokmar.log" has no slash and gives ".", "/lokmar.log" gives "/", and
                // "/var/log/lokmar.log" gives "/var/log". Without the middle case the second would
                // yield an empty path.
                const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : log.substr(0, slash);
                if (auto p = AccessProblem(dir, W_OK | X_OK); !p.empty()) return fail("log file's directory: " + p);
            }
            log_note = "; log file " + log + " writable";
        }
        struct statvfs vfs {};
        if (::statvfs(space_of.c_str(), &vfs) != 0) return fail("free space of " + space_of + ": " + std::strerror(errno));
        // f_bavail counts the blocks open to unprivileged users, in units of f_frsize, and so
        // leaves out the reserve kept for root. The cast comes first so that the product is formed
        // in 64 bits where the fields are narrower.
        const unsigned long long free_bytes = static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
        // With 4096-byte blocks, 256 free blocks are exactly 1 MiB and pass, 255 do not. Some file
        // systems have no fixed number of inodes and report a total of 0; their free count says
        // nothing and is ignored.
        if (free_bytes < kMinFreeBytes || (vfs.f_files > 0 && vfs.f_favail == 0)) {
            // Recorded directly and not through the lambda above, whose cause and advice are about
            // ownership and mode.
            Fail("work-dir", space_of + " has " + MiB(free_bytes) + " and " + std::to_string(vfs.f_favail) + " inodes free", t,
                 "the disk is full: the daemon cannot save its pending requests or its identity",
                 "df -h " + space_of + "; df -i " + space_of + "; large or old files there and in the log's directory");
            return;
        }
        Ok("work-dir", work_dir_ + " usable by user " + user + "; " + MiB(free_bytes) + " free" + log_note, t);
    }

    // Walks the two levels of the store and checks that the daemon could use what is there, then
    // describes the stored identity. A store that has yet to be created passes, and so does an
    // identity that does not decode.
    void StoreStep() {
        Timer t;
        const std::string db = JoinPath(cfg_.WorkDir, "data", "db");
        struct stat st {};
        if (::stat(db.c_str(), &st) != 0) {
            Ok("store", db + " does not exist yet: the daemon creates it at start", t);
            return;
        }
        auto fail = [&](const std::string& problem) {
            Fail("store", problem + " (as user " + UserName() + ")", t,
                 "the daemon could not read or keep its identity and pending requests",
                 "the owner and mode of " + db + " and the files in it (ls -lR " + db + ")");
        };
        if (!S_ISDIR(st.st_mode)) return fail(db + " is not a directory");
        if (auto p = AccessProblem(db, R_OK | W_OK | X_OK); !p.empty()) return fail(p);
        int files = 0;
        // <db>/<collection>/<resource>.json: each collection written by rename, each file read whole.
        if (DIR* top = ::opendir(db.c_str())) {
            // Names are gathered and the directory closed before any of them is checked, because
            // the checks can leave the function early and would otherwise leak the open handle.
            // The inner loop does the same.
            std::vector<std::string> collections;
            while (const dirent* e = ::readdir(top))
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) collections.push_back(JoinPath(db, e->d_name));
            ::closedir(top);
            for (const auto& c : collections) {
                // `st` is reused for each entry. Anything that is not a directory is no collection
                // and is passed over.
                if (::stat(c.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
                // Replacing a file by rename needs write and search permission on the directory,
                // not on the old file, which is why the files below are tested for reading only.
                if (auto p = AccessProblem(c, R_OK | W_OK | X_OK); !p.empty()) return fail(p);
                DIR* dir = ::opendir(c.c_str());
                if (!dir) return fail("cannot list " + c + ": " + std::strerror(errno));
                std::vector<std::string> names;
                while (const dirent* e = ::readdir(dir)) names.push_back(e->d_name);
                ::closedir(dir);
                for (const auto& n : names) {
                    // The length is tested first, since size() - 5 would wrap around for a shorter
                    // name. "system.json" has 11 characters and is compared from position 6; ".",
                    // ".." and files with other endings are not counted.
                    if (n.size() < 5 || n.compare(n.size() - 5, 5, ".json") != 0) continue;
                    ++files;
                    if (auto p = AccessProblem(JoinPath(c, n), R_OK); !p.empty()) return fail(p);
                }
            }
        }
        // The stored identity, read as the daemon reads it; shown without the key.
        const std::string system = JoinPath(db, store::kRequestsCollection, std::string(store::kSystemResource) + ".json");
        // Three outcomes are told apart: no file and an undecodable file are both described in an
        // "ok" step, while a file that exists and cannot be read fails it.
        std::string identity;
        if (!FileExists(system)) {
            identity = "no identity stored yet: the daemon asks the hub's cloud bridge and the cloud for it";
        } else if (const Result<std::string> text = ReadFile(system); !text) {
            return fail("cannot read " + system + ": " + text.error());
        } else {
            store::SystemRecord rec;
            // With exceptions turned off, malformed text yields a discarded value instead of a
            // throw. That is tested before FromJson(), so the record never decodes a discarded
            // value.
            const store::Json j = store::Json::parse(*text, nullptr, false);
            if (j.is_discarded() || !rec.FromJson(j).empty()) {
                identity = system + " does not decode: the daemon moves it aside and fetches the identity again";
            } else {
                // Only the presence of the hub key is told. Scrub() masks the secrets of the
                // configuration, not this one, so its value must not enter the text.
                identity = "hub id " + (rec.HubID.empty() ? std::string("not stored") : Quote(rec.HubID)) + ", site id " +
                           (rec.SiteID.empty() ? std::string("not stored") : Quote(rec.SiteID)) + ", hub key " +
                           (rec.SecurityKey.empty() ? "not stored (the daemon asks the cloud for one)" : "stored");
            }
        }
        // The count covers the .json files found one level below the store directory, all of which
        // passed the read check by now.
        Ok("store", std::to_string(files) + " store file(s) readable in " + db + "; " + identity, t);
    }

    void BrokerSteps() {
        // The steps that follow broker-lookup, in report order. skip_rest(i) skips from index i to
        // the end, so a caller passes the index after the last step already recorded: 0 after the
        // lookup, 1 after the connect, 2 after the MQTT step.
        const char* const later[] = {"broker-connect", "broker-mqtt", "hub-core", "daemon"};
        auto skip_rest = [&](std::size_t from, const std::string& why) {
            for (std::size_t i = from; i < std::size(later); ++i) Skip(later[i], "not tried: " + why);
        };
        const std::string where = " in " + config_file_;
        Timer t;
        if (cfg_.MqttServerURI.empty()) {
            Fail("broker-lookup", "no broker address: mqtt_server_uri is empty", t, "the configuration names no broker",
                 "mqtt_server_uri" + where);
            return skip_rest(0, "no broker address");
        }
        // As the bus client reads it: tcp://host:port, mqtt://, or no scheme at all.
        const bool has_scheme = cfg_.MqttServerURI.find("://") != std::string::npos;
        Url url;
        if (auto why = ParseUrl(has_scheme ? cfg_.MqttServerURI : "tcp://" + cfg_.MqttServerURI, {{"tcp", "1883"}, {"mqtt", "1883"}}, url);
            !why.empty()) {
            Fail("broker-lookup", "unusable broker address " + Quote(cfg_.MqttServerURI) + ": " + why, t,
                 "the broker address cannot be read", "mqtt_server_uri" + where);
            return skip_rest(0, "no usable broker address");
        }
        const auto addresses = LookupStep("broker-lookup", url.host, url.port, "mqtt_server_uri" + where);
        if (!addresses) return skip_rest(0, "broker-lookup failed");
        // OutOfTime() has already listed broker-connect as skipped, hence the start at index 1.
        // The same pattern follows for broker-mqtt with index 2.
        if (OutOfTime("broker-connect")) return skip_rest(1, "the diagnosis's time is up");
        diagnose::Connection c = ConnectStep("broker-connect", *addresses, url.host, "mqtt_server_uri" + where,
                                             "the broker is not running, or listens on another port or address",
                                             "systemctl status mosquitto; its listener against mqtt_server_uri" + where);
        // A negative descriptor means no connection, and ConnectStep() has recorded why. An open
        // one belongs to this function and is closed at once: it has shown that the port accepts
        // TCP, and the MQTT probe is given host and port, not this socket.
        if (c.fd < 0) return skip_rest(1, "broker-connect failed");
        ::close(c.fd);
        if (OutOfTime("broker-mqtt")) return skip_rest(2, "the diagnosis's time is up");

        // A client id of its own: the broker would disconnect a running daemon that uses the same.
        const std::string client_id =
            (cfg_.MqttClientIDPrefix.empty() ? std::string("qorva-lokmar") : cfg_.MqttClientIDPrefix) + "-diagnose-" + std::to_string(::getpid());
        // Both inner steps run while the probe holds its connection, before the outcome of
        // broker-mqtt is known here. Their results wait in this list so that the report can show
        // broker-mqtt first.
        std::vector<Later> after;
        // Started anew because `t` has been running since the lookup.
        Timer mt;
        const auto outcome = diagnose::ProbeMqtt(c.host, std::stoi(url.port), client_id, cfg_.MqttUsername, cfg_.MqttPassword,
                                                 Budget(limits_.mqtt), [&](diagnose::MqttSession& s) {
                                                     // Both use the one session in turn, and each works
                                                     // out its time allowance when it begins, so a slow
                                                     // hub core can leave less for the daemon's answer.
                                                     after.push_back(HubCore(s, client_id));
                                                     after.push_back(DaemonAnswers(s));
                                                 });
        const std::string user = cfg_.MqttUsername.empty() ? "no user name" : "user " + Quote(cfg_.MqttUsername);
        if (outcome.connected) {
            // Uses the probe's own connect time. `mt` would also include the waits of the two
            // inner steps.
            Add("broker-mqtt", "ok", "accepted client " + Quote(client_id) + " with " + user + " at " + c.peer, outcome.connect_ms);
            for (auto& a : after) Add(a.name, a.status, a.detail, a.ms, a.cause, a.check);
            return;
        }
        std::string cause, check;
        // The numbers are the return codes of an MQTT 3.1.1 CONNACK. Codes 4 (bad user name or
        // password) and 5 (not authorised) share one cause, since the configured credentials are
        // the place to look for both.
        switch (outcome.connack) {
            case 4:
            case 5:
                cause = "the broker refuses the configured credentials (" + user + ")";
                check = "mqtt_server_username and mqtt_server_password" + where + ", and the broker's password file and ACL";
                break;
            case 2:
                cause = "the broker refuses the client id";
                check = "the broker's rules for client ids (clientid_prefixes)";
                break;
            case 3:
                cause = "the broker is up but takes no clients now";
                check = "the broker's log";
                break;
            case 1:
                cause = "the broker speaks neither MQTT 3.1.1 nor 3.1";
                check = "the port in mqtt_server_uri" + where;
                break;
            // Also covers a negative value, when there is no return code to go by and the cause
            // can only be put broadly.
            default:
                cause = "the port answers, but not as an MQTT broker that takes this client (a TLS or WebSocket listener, or another service)";
                check = "the port in mqtt_server_uri" + where + "; the broker's log";
        }
        // A code is quoted only if there is one: with code 5 the detail reads "refused: ...
        // (CONNACK 5)", otherwise the probe's error stands alone.
        const std::string detail = outcome.connack >= 0 ? "refused: " + outcome.error + " (CONNACK " + std::to_string(outcome.connack) + ")"
                                                        : outcome.error;
        Add("broker-mqtt", "FAIL", detail + " at " + c.peer, mt.ms(), cause, check);
        skip_rest(2, "broker-mqtt failed");
    }

    // A step run while the MQTT probe's connection is up, listed after the connection's own.
    struct Later {
        // Name and status are plain pointers, not copies, so they must be string literals or
        // something else that outlives the list.
        const char* name;
        const char* status;
        std::string detail, cause, check;
        long long ms = 0;
    };

    // The site request of start-up, as the hub inventory client sends it, under our own client id.
    Later HubCore(diagnose::MqttSession& s, const std::string& client_id) {
        Timer t;
        // Starts as a failure, so the error paths fill in just the texts and the success path has
        // to set "ok" explicitly.
        Later r{"hub-core", "FAIL", "", "", "", 0};
        const auto budget = Budget(limits_.hub_core);
        const std::string topic = bus::HubApiClient::ResponseTopicOf(client_id);
        if (budget.count() == 0) {
            r.status = "skip";
            r.detail = "not tried: the diagnosis's time is up";
            return r;
        }
        // The subscription comes before the request. In the other order a quick answer could
        // arrive before the broker knows that anyone wants it.
        if (!s.subscribe(topic, budget)) {
            r.detail = "the broker did not grant a subscription to " + topic;
            r.cause = "the broker's ACL keeps this user from the hub's answers";
            r.check = "the broker's ACL for the configured user";
            r.ms = t.ms();
            return r;
        }
        const bus::HubMessage req = bus::HubApiClient::SiteRequest(client_id);
        std::string payload;
        // A failed publish skips the wait and is reported as no answer. The wait gets what the
        // subscription left over: of 3000 ms with 400 used, 2600 remain, cut once more to the
        // run's deadline and never below zero.
        const bool answered = s.publish(bus::HubApiClient::CoreTopic(), req.Serialize()) &&
                              s.wait_for([&](const std::string& tp, const std::string& body) {
                                  // Matching the correlation id to the request's uid keeps an
                                  // unrelated or late message on the topic from being taken for
                                  // the answer.
                                  return tp == topic && bus::HubMessage::FromBytes(body).correlation_id == req.uid;
                              }, Budget(budget - std::chrono::duration_cast<milliseconds>(Clock::now() - t.start)), &payload);
        r.ms = t.ms();
        if (!answered) {
            r.detail = "no answer to the site request on " + std::string(bus::HubApiClient::CoreTopic()) + " within " +
                       std::to_string(budget.count()) + " ms";
            r.cause = "the hub core is not running or not connected to this broker; the daemon would start with an empty site";
            r.check = "the hub core's service; the broker's ACL for the configured user";
            return r;
        }
        // An answer is not yet a success: the reply may carry a failure, which comes back as an
        // error and fails the step with a different cause than silence does.
        const auto site = bus::HubApiClient::SiteFrom(bus::HubMessage::FromBytes(payload));
        if (!site) {
            // The text comes from the other side, so at most 300 bytes of it go into the report.
            r.detail = site.error().substr(0, 300);
            r.cause = "the hub core answered, but with a failure";
            r.check = "the hub core's log";
            return r;
        }
        // A list that is missing or is not an array counts as 0, so a sparse answer is still a
        // success.
        auto count = [&](const char* c) {
            auto it = site->find(c);
            return std::to_string(it != site->end() && it->is_array() ? it->size() : 0);
        };
        r.status = "ok";
        r.detail = "the hub core answered the site request: " + count("device") + " device(s), " + count("thing") + " thing(s), " +
                   count("room") + " room(s), " + count("area") + " area(s)";
        return r;
    }

    // A running daemon answers discovery with its record.
    Later DaemonAnswers(diagnose::MqttSession& s) {
        Timer t;
        Later r{"daemon", "FAIL", "", "", "", 0};
        const auto budget = Budget(limits_.discovery);
        if (budget.count() == 0) {
            r.status = "skip";
            r.detail = "not tried: the diagnosis's time is up";
            return r;
        }
        std::string payload;
        bus::HubMessage req = bus::HubMessage::New("cmd.discovery.request", "system", "null", nullptr);
        // Subscribes before publishing, and the wait gets only the time the subscription left, as
        // in HubCore().
        const bool answered = s.subscribe(kDiscoveryReportTopic, budget) && s.publish(kDiscoveryRequestTopic, req.Serialize()) &&
                              s.wait_for([](const std::string& tp, const std::string& body) {
                                  if (tp != kDiscoveryReportTopic) return false;
                                  // The topic carries records of others too, so waiting goes on
                                  // until one names this daemon. The object test comes first
                                  // because value() throws on any other JSON type.
                                  const bus::Value v = bus::ReceivedValue(bus::HubMessage::FromBytes(body));
                                  return v.is_object() && v.value("resource_name", "") == "qorva-lokmar";
                              }, Budget(budget - std::chrono::duration_cast<milliseconds>(Clock::now() - t.start)), &payload);
        r.ms = t.ms();
        if (!answered) {
            r.detail = "no qorva-lokmar answers discovery within " + std::to_string(budget.count()) + " ms";
            r.cause = "the daemon is not running, or is not connected to this broker";
            r.check = "systemctl status qorva-lokmar; journalctl -u qorva-lokmar";
            return r;
        }
        r.status = "ok";
        r.detail = "a running qorva-lokmar answers discovery";
        return r;
    }

    // Name lookup as a step; the addresses, or nothing when it failed.
    std::optional<std::vector<diagnose::Address>> LookupStep(const char* name, const std::string& host, const std::string& port,
                                                             const std::string& key) {
        Timer t;
        const auto lookup = diagnose::Resolve(host, port, Budget(limits_.lookup));
        // An empty list is the sign of failure. A name known not to exist is told before a
        // time-out, as it is the more definite finding.
        if (lookup.addresses.empty()) {
            std::string cause = lookup.no_such_name ? "the name is not known to the DNS servers this hub asks"
                                : lookup.timed_out  ? "no DNS server answered: the hub's network or its DNS servers are down"
                                                    : "the name could not be looked up";
            Fail(name, Quote(host) + " does not resolve: " + lookup.error, t, cause,
                 "the host in " + key + "; /etc/resolv.conf and the network link (ip route, ping the DNS server)");
            return std::nullopt;
        }
        std::string list;
        // The detail shows at most four addresses to keep the line short; the full list is
        // returned for the connect step.
        for (std::size_t i = 0; i < lookup.addresses.size() && i < 4; ++i)
            list += (i ? ", " : "") + lookup.addresses[i].host;
        Ok(name, Quote(host) + " is " + list, t);
        return lookup.addresses;
    }

    // Records the outcome and returns the connection either way. The caller tests fd, and owns an
    // open one and must close it. The refused texts come from the caller, because what should be
    // listening there differs between broker and cloud.
    diagnose::Connection ConnectStep(const char* name, const std::vector<diagnose::Address>& addresses, const std::string& host,
                                     const std::string& key, const std::string& refused_cause, const std::string& refused_check) {
        Timer t;
        diagnose::Connection c = diagnose::ConnectTcp(addresses, Budget(limits_.connect));
        if (c.fd >= 0) {
            Ok(name, "TCP connected to " + c.peer, t);
            return c;
        }
        // A refusal means a host answered and the port is closed; a time-out means nothing came
        // back. The two send the operator to different places, so they are told apart before the
        // general case.
        if (c.refused)
            Fail(name, "refused by " + c.error, t, "nothing listens there: " + refused_cause, refused_check);
        else if (c.timed_out)
            Fail(name, Quote(host) + ": " + c.error, t,
                 "the packets go unanswered: a firewall on the way drops them, or the host is down",
                 "the host and port in " + key + "; the firewall rules between the hub and that host");
        else
            Fail(name, Quote(host) + ": " + c.error, t, "the hub has no route to that host", "the network link and routes (ip route)");
        return c;
    }

    // TLS as the daemon checks it, with what failed told in the operator's terms.
    bool TlsStep(const char* name, int fd, const std::string& host, const std::string& key) {
        // Uses the connected descriptor but leaves closing it to the caller. The clock texts rely
        // on ClockStep() having run earlier.
        Timer t;
        const auto o = diagnose::HandshakeTls(fd, host, Budget(limits_.tls));
        if (o.ok) {
            Ok(name, o.protocol + ", certificate for " + Quote(o.subject) + " from " + Quote(o.issuer) + " valid until " +
                         UtcText(o.not_after),
               t);
            return true;
        }
        const std::string clock = "this hub's clock reads " + now_text_ + (synced_ ? " (synchronised)" : " (not synchronised)");
        const std::string time_check = "timedatectl status; the time service and its access to its servers";
        // The handshake failed if control gets here, and the verification result tells which side
        // of it did. X509_V_OK means that no certificate was rejected, so the fault lies in the
        // TLS exchange itself.
        switch (o.verify_result) {
            case X509_V_OK:
                Fail(name, "TLS handshake with " + Quote(host) + " failed: " + o.error, t,
                     o.timed_out ? "the server accepts connections but does not answer TLS: an overloaded server, or a port that waits for something else"
                                 : "the port does not speak TLS (a plain-HTTP port?), or something on the way blocks or intercepts TLS",
                     "the scheme and port in " + key);
                return false;
            // An expired certificate and a clock running ahead look the same from here. The server
            // is blamed alone only when the kernel reports the clock as synchronised and it is not
            // earlier than the build date.
            case X509_V_ERR_CERT_HAS_EXPIRED:
                Fail(name, "certificate for " + Quote(o.subject) + " expired on " + UtcText(o.not_after) + "; " + clock, t,
                     synced_ && plausible_ ? "the server's certificate has expired"
                                           : "the certificate has expired, or this hub's clock, which is not synchronised, is ahead",
                     synced_ ? "the server's certificate (its operator must renew it)" : time_check);
                return false;
            // The mirror case: a clock that is behind makes a valid certificate look as if it had
            // not started yet.
            case X509_V_ERR_CERT_NOT_YET_VALID:
                Fail(name, "certificate for " + Quote(o.subject) + " is not yet valid: it starts on " + UtcText(o.not_before) + "; " + clock, t,
                     synced_ && plausible_ ? "the server's certificate starts in the future (it was issued with a wrong date)"
                                           : "this hub's clock is behind: not synchronised, it reads a time before the certificate's start",
                     synced_ ? "the server's certificate (its operator must reissue it)" : time_check);
                return false;
            // These codes have one meaning for the operator: no chain could be built from the
            // certificate to an authority this hub accepts.
            case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
            case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
            case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
            case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
            case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
            case X509_V_ERR_CERT_UNTRUSTED:
                Fail(name, "untrusted certificate for " + Quote(o.subject) + " issued by " + Quote(o.issuer) + ": " + o.verify_text, t,
                     "this hub's trust store does not hold the authority that issued it: the store is missing or old, or "
                     "something on the way (a proxy, a captive portal) answers in the server's place",
                     "the ca-certificates package and /etc/ssl/certs; SSL_CERT_FILE in the service's environment");
                return false;
            // The list of names covered by the certificate is shown where there is one, and its
            // subject otherwise.
            case X509_V_ERR_HOSTNAME_MISMATCH:
            case X509_V_ERR_IP_ADDRESS_MISMATCH:
                Fail(name, "host-name mismatch: the certificate is for " + Quote(o.names.empty() ? o.subject : o.names) + ", not " +
                               Quote(host),
                     t, "the address names a host that this certificate does not cover, or something on the way answers in its place",
                     "the host in " + key);
                return false;
            default:
                Fail(name, "certificate for " + Quote(o.subject) + " refused: " + o.verify_text + "; " + clock, t,
                     "the server's certificate does not verify", "the server's certificate chain; " + time_check);
                return false;
        }
    }

    // Lookup, connect and, for TLS, the handshake with verification; false once one fails (the
    // later ones then skipped).
    bool ReachSteps(const std::string& prefix, const Url& url, bool tls, const std::string& key, const std::string& refused_check) {
        // The prefix "cloud" gives cloud-lookup, cloud-connect and cloud-tls. Whichever way the
        // function leaves, each of the three has been recorded once, which lets CloudSteps()
        // continue at a fixed index.
        const std::string lookup = prefix + "-lookup", connect = prefix + "-connect", handshake = prefix + "-tls";
        auto skip = [&](std::initializer_list<const std::string*> names, const std::string& why) {
            for (const auto* n : names) Skip(Name(*n), "not tried: " + why);
        };
        // The comma operator records the skips and then returns false. The step named in
        // OutOfTime() is left out of the list, because that call has already recorded it.
        if (OutOfTime(Name(lookup))) return skip({&connect, &handshake}, "the diagnosis's time is up"), false;
        const auto addresses = LookupStep(Name(lookup), url.host, url.port, key);
        if (!addresses) return skip({&connect, &handshake}, lookup + " failed"), false;
        if (OutOfTime(Name(connect))) return skip({&handshake}, "the diagnosis's time is up"), false;
        const auto c = ConnectStep(Name(connect), *addresses, url.host, key, "the service is down, or listens on another port", refused_check);
        if (c.fd < 0) return skip({&handshake}, connect + " failed"), false;
        bool ok = true;
        // Without TLS the handshake is skipped and the service still counts as reached, whereas
        // running out of time before a needed handshake does not.
        if (!tls)
            Skip(Name(handshake), "plain " + url.scheme + ": no TLS to check");
        else if (!OutOfTime(Name(handshake)))
            ok = TlsStep(Name(handshake), c.fd, url.host, key);
        else
            ok = false;
        ::close(c.fd);
        return ok;
    }

    // Step names live as long as the run: the few built from a prefix are kept here.
    const char* Name(const std::string& s) { return names_.emplace_back(s).c_str(); }

    void CloudSteps() {
        // In report order: index 3 is shard-url and 4 is shard-lookup, the two places the code
        // below skips from. Unlike skip_rest() in BrokerSteps(), skip_from() adds nothing to the
        // reason, so callers write "not tried: " themselves.
        const char* const all[] = {"cloud-lookup", "cloud-connect", "cloud-tls", "shard-url", "shard-lookup", "shard-connect", "shard-tls"};
        auto skip_from = [&](std::size_t i, const std::string& why) {
            for (; i < std::size(all); ++i) Skip(all[i], why);
        };
        // With debug mode on nothing fails here, as the daemon would not use the cloud either.
        if (cfg_.DebugMode) return skip_from(0, "debug mode is on: the daemon does not use the cloud");
        const std::string where = " in " + config_file_;
        Timer t;
        Url server;
        if (cfg_.ServerURI.empty()) {
            Fail("cloud-lookup", "no cloud address: server_uri is empty", t, "the configuration names no cloud service", "server_uri" + where);
            return skip_from(1, "not tried: no cloud address");
        }
        if (auto why = ParseUrl(cfg_.ServerURI, {{"http", "80"}, {"https", "443"}}, server); !why.empty()) {
            Fail("cloud-lookup", "unusable cloud address " + Quote(cfg_.ServerURI) + ": " + why, t, "the cloud address cannot be read",
                 "server_uri" + where);
            return skip_from(1, "not tried: no usable cloud address");
        }
        // Decides two things: whether the handshake is checked here, and whether a shard URL
        // without TLS is refused below. Behind a plain http service a ws shard is accepted.
        const bool https = server.scheme == "https";
        if (!ReachSteps("cloud", server, https, "server_uri" + where, "server_uri" + where)) return skip_from(3, "not tried: the cloud service cannot be reached");
        if (OutOfTime("shard-url")) return skip_from(4, "not tried: the diagnosis's time is up");

        // The daemon's request, with the configured security key, on a loop of its own.
        Timer st;
        const std::string url = cfg_.ServerURI + "/hub/getShardUrl";
        const auto budget = Budget(limits_.http);
        boost::asio::io_context loop;
        // Has two layers. An empty optional means the callback never ran, an error inside means
        // the request failed, and the answer in turn holds a body that may itself be an error.
        // They are tested in that order below, before each is dereferenced.
        std::optional<Result<cloud::HttpAnswer>> got;
        // The request's own deadline is later than the loop's: an answer that has not come is told as such.
        cloud::HttpGet(loop, nullptr, url, {{"auth", cfg_.SecurityKey}}, cloud::HttpTimeouts{budget, budget + 1s},
                       [&](Result<cloud::HttpAnswer> r) { got = std::move(r); });
        // Runs the request on this thread until the time is up or no work is left. The callback
        // runs inside this call, so `got` needs no lock.
        loop.run_for(budget);
        const std::string key_check = "security_key" + where;
        if (!got) {
            Fail("shard-url", "no answer from " + url + " within " + std::to_string(budget.count()) + " ms", st,
                 "the cloud service accepts connections but does not answer", "the cloud service's status; retry later");
            return skip_from(4, "not tried: no shard URL");
        }
        if (!*got) {
            Fail("shard-url", "GET " + url + ": " + got->error(), st, "the request failed on the way", "the network between the hub and " + server.host);
            return skip_from(4, "not tried: no shard URL");
        }
        const long status = (*got)->status;
        // A failed body becomes an empty string here. The check after the status goes back to the
        // result itself to tell a failed body from an empty one.
        const std::string body = (*got)->body ? *(*got)->body : std::string();
        if (status != 200) {
            std::string cause = "the cloud service answered with an error";
            std::string check = "the cloud service's status; retry later";
            // 401 and 403 point at the key and 404 at the address, so these are told apart from
            // the service's own troubles, where waiting may help.
            if (status == 401 || status == 403) {
                cause = "the cloud refuses this hub's security key";
                check = key_check;
            } else if (status == 404) {
                cause = "server_uri names a service that has no shard URL for hubs";
                check = "server_uri" + where;
            }
            Fail("shard-url", "GET " + url + " answered status " + std::to_string(status), st, cause, check);
            return skip_from(4, "not tried: no shard URL");
        }
        // Status 200 alone is not enough: without a body there is no shard address to go on with.
        if (!(*got)->body || body.empty()) {
            Fail("shard-url", "GET " + url + " answered 200 " + ((*got)->body ? "with an empty body" : "with a body that failed: " + (*got)->body.error()),
                 st, "the cloud service has no shard for this hub now", "the cloud service's status; " + key_check);
            return skip_from(4, "not tried: no shard URL");
        }
        Url shard;
        if (auto why = ParseUrl(body, {{"ws", "80"}, {"wss", "443"}}, shard); !why.empty()) {
            // At most 200 bytes are quoted, as the body may be a whole web page instead of an
            // address.
            Fail("shard-url", "the shard URL " + Quote(body.substr(0, 200)) + " is unusable: " + why, st,
                 "the cloud service answered something else than a WebSocket address", "the cloud service's status");
            return skip_from(4, "not tried: no usable shard URL");
        }
        // As the daemon: the hub key never travels in clear behind a TLS service.
        if (https && shard.scheme != "wss") {
            Fail("shard-url", "the shard URL " + Quote(body) + " is not wss", st,
                 "the daemon refuses a shard without TLS behind an https service, so that the hub key never travels in clear",
                 "the cloud service's configuration");
            return skip_from(4, "not tried: the daemon would refuse this shard URL");
        }
        Ok("shard-url", "answered 200: " + body, st);
        // Only up to TLS: the WebSocket upgrade would open a second session beside the daemon's.
        ReachSteps("shard", shard, shard.scheme == "wss", "the shard URL the cloud gives", "the cloud service's status; the firewall toward " + shard.host);
    }

    const std::string work_dir_;
    const DiagnosisLimits limits_;
    // The one deadline of the run; Budget() measures the steps' limits against it.
    const Clock::time_point end_;
    Diagnosis d_;
    // Filled by Configuration() and read by the later steps. Scrub() also takes from it the
    // secrets to mask.
    Configs cfg_;
    // The file actually read, live or defaults. The advice in the broker and cloud steps names it,
    // so that the operator edits the right one.
    std::string config_file_;
    bool config_usable_ = true;
    std::string now_text_;
    // Set by ClockStep(). `synced_` stays false when the state could not be read, so TlsStep()
    // then treats the clock as doubtful.
    bool sync_known_ = false, synced_ = false, plausible_ = true;
    // A deque because adding at its end leaves existing elements where they are. A vector would
    // move the strings as it grows and could invalidate pointers Name() has handed out.
    std::deque<std::string> names_;
};

}  // namespace

Diagnosis Diagnose(const std::string& work_dir, const DiagnosisLimits& limits) { return Runner(work_dir, limits).Run(); }

// One line per step in fixed columns, then the verdict. A step "store" that passed in 42 ms begins
// with "ok" padded to 5, "store" padded to 15 and "   42 ms".
std::string DiagnosisText(const Diagnosis& d) {
    std::string out;
    for (const auto& s : d.steps) {
        std::string line = s.status;
        // The statuses used have at most four characters, so a width of 5 leaves a blank behind
        // each. resize() would cut a longer one.
        line.resize(5, ' ');
        std::string name = s.name;
        // The guard keeps a longer name whole, as resize() would truncate it. The longest in use,
        // "broker-connect", has 14 characters and still gets its blank.
        if (name.size() < 15) name.resize(15, ' ');
        std::string ms = std::to_string(s.ms);
        // Right-aligned by inserting blanks in front; a time of 100000 ms or more is printed in
        // full and shifts the line.
        if (ms.size() < 5) ms.insert(0, 5 - ms.size(), ' ');
        line += name + ms + " ms  " + s.detail;
        if (s.status == "FAIL") line += "; likely cause: " + s.cause + "; check: " + s.check;
        // Peers' words reach a terminal here: no control character passes.
        out += logx::EscapeControls(line) + "\n";
    }
    // The line break is added after escaping. Passed through EscapeControls() it would be treated
    // as one more control character.
    out += logx::EscapeControls("verdict: " + d.verdict) + "\n";
    return out;
}

// Uses the ordered JSON type so that keys appear as written here. Cause and check are present for
// every step and empty where nothing failed, so a reader need not test for them.
std::string DiagnosisJson(const Diagnosis& d) {
    nlohmann::ordered_json steps = nlohmann::ordered_json::array();
    for (const auto& s : d.steps)
        steps.push_back({{"name", s.name}, {"status", s.status}, {"detail", s.detail}, {"ms", s.ms}, {"cause", s.cause}, {"check", s.check}});
    nlohmann::ordered_json j = {{"steps", steps}, {"verdict", d.verdict}, {"exit", d.exit_status}};
    // A peer's bytes that are not UTF-8 are replaced rather than ending the report.
    return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// Both formats are made from the same result, so they agree on steps and verdict. The returned
// value is meant as the process's exit status: 0, 1 or 2 as set in Finish().
int RunDiagnosis(const std::string& work_dir, bool json, std::ostream& out) {
    const Diagnosis d = Diagnose(work_dir);
    out << (json ? DiagnosisJson(d) : DiagnosisText(d)) << std::flush;
    return d.exit_status;
}

}  // namespace lokmar
