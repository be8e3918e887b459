#include "app/config_check.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "base/file_util.h"
#include "router/manifest.h"
#include "util/json_locate.h"

namespace lokmar {
namespace {

// The problems of one JSON file, read as its owner reads it.
template <typename Decode>
std::vector<ConfigProblem> CheckFile(const std::string& file, Decode decode) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        // A missing file is for the read to report, as ever.
        if (errno != ENOENT) return {{file, 0, 0, std::string("cannot be examined: ") + std::strerror(errno)}};
    } else if (!S_ISREG(st.st_mode)) {
        return {{file, 0, 0, "not a regular file"}};
    }
    const Result<std::string> text = ReadFile(file);
    if (!text) return {{file, 0, 0, text.error()}};
    return decode(*text);
}

}  // namespace

std::vector<ConfigProblem> CheckConfiguration(const std::string& work_dir, std::vector<std::string>* checked) {
    Configs cfg;
    cfg.WorkDir = work_dir;
    cfg.path = JoinPath(cfg.GetDataDir(), "config.json");
    // What start-up reads: the live file, or at first start the defaults it copies into its place.
    // Only a live file that does not exist is replaced by the defaults; one that cannot be examined
    // is what start-up would stop on.
    struct stat st {};
    const bool live = ::stat(cfg.path.c_str(), &st) == 0 || errno != ENOENT;
    const std::string config = live ? cfg.path : JoinPath(cfg.GetDefaultDir(), "config.json");
    const std::string manifest = JoinPath(cfg.GetDefaultDir(), "app-manifest.json");
    if (checked) *checked = {config, manifest};

    std::vector<ConfigProblem> problems = CheckFile(config, [&](const std::string& text) {
        auto found = cfg.Decode(text, config);
        // What the daemon would start with but not work with, once the file is sound.
        return found.empty() ? cfg.Warnings(text, config) : found;
    });
    auto more = CheckFile(manifest, [&](const std::string& text) -> std::vector<ConfigProblem> {
        nlohmann::json j;
        if (const auto fault = json::ParseLocated(text, j)) {
            const auto p = json::PositionOf(text, fault->offset);
            return {{manifest, p.line, p.column, "not valid JSON: " + fault->what}};
        }
        Manifest m;
        json::Path at;
        std::string err = m.FromJson(j, &at);
        if (err.empty()) return {};
        if (err.rfind("manifest: ", 0) == 0) err.erase(0, 10);
        // The reader names the key; the path says which entry of which list.
        if (!at.empty()) err = json::PathText(at) + ": " + err.substr(err.find(": ") + 2);
        const auto p = json::PositionOf(text, json::OffsetOf(text, at).value_or(0));
        return {{manifest, p.line, p.column, err}};
    });
    problems.insert(problems.end(), more.begin(), more.end());
    return problems;
}

int RunConfigurationCheck(const std::string& work_dir, std::ostream& ok, std::ostream& problems) {
    std::vector<std::string> checked;
    const auto found = CheckConfiguration(work_dir, &checked);
    std::set<std::string> faulty;
    std::map<std::string, int> warnings;
    for (const auto& p : found) {
        problems << p.Text() << "\n";
        if (p.warning) ++warnings[p.file];
        else faulty.insert(p.file);
    }
    for (const auto& file : checked) {
        if (faulty.count(file)) continue;
        const int n = warnings.count(file) ? warnings[file] : 0;
        ok << file << ": ok" << (n ? " (" + std::to_string(n) + (n == 1 ? " warning)" : " warnings)") : "") << "\n";
    }
    problems.flush();
    ok.flush();
    return faulty.empty() ? 0 : 2;
}

}  // namespace lokmar
