/*
 * Gathers the facts of this build from build-time macros and the compiler's own definitions, and
 * formats them as one log line or as several lines. Both texts read the same record from Build.
 */
#include "app/version.h"

#include "build_info.h"

namespace lokmar {
namespace {

// The architecture the binary was compiled for, as the compiler knows it (right for cross builds).
const char* Architecture() {
#if defined(__aarch64__)
    return "aarch64";
#elif defined(__arm__) && defined(__ARM_PCS_VFP)
    // Tested before the plain __arm__ case, which would match hard-float builds as well.
    return "armhf";
#elif defined(__arm__)
    return "armel";
#elif defined(__x86_64__)
    return "x86_64";
#elif defined(__i386__)
    return "i386";
#else
    return LOKMAR_BUILD_PROCESSOR;
#endif
}

std::string Compiler() {
#if defined(__clang__)
    // Clang defines __GNUC__ too, so it has to be asked for first.
    return "clang " __clang_version__;
#elif defined(__GNUC__)
    return "GCC " __VERSION__;
#else
    return "unknown compiler";
#endif
}

}  // namespace

const BuildInfo& Build() {
    // Built on the first call and then shared.
    static const BuildInfo info{LOKMAR_BUILD_VERSION, LOKMAR_BUILD_COMMIT, Compiler(), Architecture(), LOKMAR_BUILD_EPOCH};
    return info;
}

std::string BuildLine() {
    const BuildInfo& b = Build();
    return "qorva-lokmar " + b.version + " (commit " + b.commit + ", " + b.compiler + ", " + b.architecture + ")";
}

std::string VersionText() {
    const BuildInfo& b = Build();
    return "qorva-lokmar " + b.version + "\ncommit: " + b.commit + "\ncompiler: " + b.compiler +
           "\narchitecture: " + b.architecture + "\n";
}

}  // namespace lokmar
