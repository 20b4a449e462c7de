#include "protocol/command_rules.h"

#include <re2/re2.h>

#include <array>

#include "base/text.h"
#include "protocol/unicode_text.h"

namespace kelvor::protocol {

namespace {

constexpr std::array<std::string_view, 22> kDangerousEnvKeys = {
    "ENV",
    "IFS",
    "RUBYOPT",
    "ZDOTDIR",
    "BASH_ENV",
    "LD_AUDIT",
    "PERL5OPT",
    "LD_CONFIG",
    "GCONV_PATH",
    "LD_PRELOAD",
    "HOSTALIASES",
    "NODE_OPTIONS",
    "GIT_EXEC_PATH",
    "PROMPT_COMMAND",
    "GIT_SSH_COMMAND",
    "LD_LIBRARY_PATH",
    "DYLD_LIBRARY_PATH",
    "GIT_EXTERNAL_DIFF",
    "JAVA_TOOL_OPTIONS",
    "DYLD_FRAMEWORK_PATH",
    "DOTNET_STARTUP_HOOKS",
    "DYLD_INSERT_LIBRARIES",
};

constexpr std::string_view kBashFunctionPrefix = "BASH_FUNC_";

// The word format at the start of the command or after a separator, with an
// optional .com/.exe, then a drive letter, /fs: or the quick switch.
const RE2& DriveFormatRule() {
  static const RE2 rule(R"((?i)(?:^|[;&|(\s])format(?:\.com|\.exe)?\s+(?:[a-z]:|/fs:|/q\b))");
  return rule;
}

}  // namespace

bool IsDangerousExecEnvKey(std::string_view name) {
  std::string key = text::ToUpperAsciiFold(base::TrimSpace(name));
  if (key.empty()) return false;
  if (key.starts_with(kBashFunctionPrefix)) return true;
  for (std::string_view k : kDangerousEnvKeys) {
    if (key == k) return true;
  }
  return false;
}

std::string stripInlineShellQuotes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"' || c == '\'') continue;
    if (c == '\\' && i + 1 < s.size() && s[i + 1] >= 'a' && s[i + 1] <= 'z') continue;
    out.push_back(c);
  }
  return out;
}

namespace {

// Whether CollapseSpace would change nothing in `s` (trimmed): all ASCII
// and no white space, so one field that is `s` itself.
bool HasNoSpace(std::string_view s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || u == ' ' || (u >= '\t' && u <= '\r')) return false;
  }
  return true;
}

}  // namespace

BlockedCommandText::BlockedCommandText(std::string_view command)
    : command_(command), lower_(text::ToLower(base::TrimSpace(command))) {
  if (lower_.empty()) return;
  // A long text (a command's standard input) is matched against every
  // pattern: each form is made once, and not at all when it would be the
  // form before it.
  collapsed_ = HasNoSpace(lower_) ? lower_ : base::CollapseSpace(lower_);
  if (lower_.find_first_of("'\"\\") == std::string::npos) {
    stripped_ = collapsed_;
  } else {
    stripped_ = base::CollapseSpace(stripInlineShellQuotes(lower_));
  }
}

bool BlockedCommandText::Matches(std::string_view pattern) const {
  const std::string pat = text::ToLower(base::TrimSpace(pattern));
  if (lower_.empty() || pat.empty()) return false;

  if (pat == "format") {
    return RE2::PartialMatch(re2::StringPiece(command_.data(), command_.size()), DriveFormatRule());
  }

  if (lower_.find(pat) != std::string::npos) return true;

  const std::string collapsed_pat = base::CollapseSpace(pat);
  if (collapsed_.find(collapsed_pat) != std::string::npos) return true;

  return stripped_.find(collapsed_pat) != std::string::npos;
}

bool MatchesBlockedCommand(std::string_view command, std::string_view pattern) {
  return BlockedCommandText(command).Matches(pattern);
}

}  // namespace kelvor::protocol
