// The build-time values of this executable: its version text, the commit it
// was built from and the build time, set by the build system, and the Go-style
// names of the platform it was built for. Constants; safe from any thread.
#pragma once

#include <string_view>

namespace kelvor::protocol {

// The version text of the build ("0.1.0").
extern const char* const kBuildVersion;
// The short commit identifier of the build ("unknown" outside a checkout).
extern const char* const kBuildCommit;
// The build time as RFC 3339 text in UTC.
extern const char* const kBuildTime;

// Go-style operating-system and architecture names of the build.
#if defined(__linux__)
inline constexpr std::string_view kBuildOS = "linux";
#elif defined(__APPLE__)
inline constexpr std::string_view kBuildOS = "darwin";
#elif defined(_WIN32)
inline constexpr std::string_view kBuildOS = "windows";
#else
inline constexpr std::string_view kBuildOS = "unknown";
#endif

#if defined(__x86_64__) || defined(_M_X64)
inline constexpr std::string_view kBuildArch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view kBuildArch = "arm64";
#elif defined(__i386__) || defined(_M_IX86)
inline constexpr std::string_view kBuildArch = "386";
#else
inline constexpr std::string_view kBuildArch = "unknown";
#endif

}  // namespace kelvor::protocol
