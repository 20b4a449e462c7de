// Path handling with Go's path/filepath semantics on POSIX ('/' separator,
// case-sensitive). std::filesystem's lexically_normal differs from Clean in
// several cases, so these are written out. Pure functions except Abs and
// the home/temp lookups.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelvor::base::paths {

// filepath.Clean: shortest equivalent path; "" becomes ".".
std::string Clean(std::string_view p);
bool IsAbs(std::string_view p);
// os.Getwd: the process's working directory ("getwd: ..." on failure).
Result<std::string> Getwd();
// filepath.Abs: joins with the working directory when relative, then Clean.
Result<std::string> Abs(std::string_view p);
// filepath.Rel: a relative path from base to target, or an error when none.
Result<std::string> Rel(std::string_view base, std::string_view target);
// filepath.Join: joins the non-empty elements with '/' and cleans; "" when all empty.
std::string Join(std::initializer_list<std::string_view> parts);
std::string Join(const std::vector<std::string>& parts);
// filepath.Base, Dir, Ext.
std::string Base(std::string_view p);
std::string Dir(std::string_view p);
std::string Ext(std::string_view p);
// filepath.Split: dir (with its trailing '/') and file.
std::pair<std::string, std::string> Split(std::string_view p);

// The user's home directory ($HOME, else the password database).
Result<std::string> HomeDir();
// os.TempDir: $TMPDIR, else "/tmp".
std::string TempDir();
// The path of the running executable (/proc/self/exe resolved).
Result<std::string> Executable();

}  // namespace kelvor::base::paths
