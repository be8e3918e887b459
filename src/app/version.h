#pragma once
// What this build is: reported by --version and at the head of every start's log.
#include <string>

namespace lokmar {

struct BuildInfo {
    std::string version;       // the release, "1.0.0"
    std::string commit;        // abbreviated git commit, or "unknown" outside a checkout
    std::string compiler;      // "GCC 12.2.0"
    std::string architecture;  // "x86_64", "aarch64", "armhf", ...
    long long date = 0;        // Unix time of the sources built (their commit), 0 when unknown
};

const BuildInfo& Build();

// "qorva-lokmar 1.0.0 (commit 0123abcd4567, GCC 12.2.0, x86_64)"
std::string BuildLine();

// The --version text: the name and version on the first line, then one "key: value" line each for
// the commit, the compiler and the architecture.
std::string VersionText();

}  // namespace lokmar
