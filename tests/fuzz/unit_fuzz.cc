// The systemd unit that `service` prints and installs, for any program
// path, gateway URL, device name and HOME. Input parts: the path, the URL,
// the name, HOME, and a part whose first byte's low bit is the proxy switch.
//
// The unit is read back the way systemd reads it, with rules written here
// from systemd.syntax(7), systemd.unit(5), systemd.service(5) and
// systemd.exec(5): lines, comments, sections and Key=Value assignments (a
// line ending in a backslash would continue); "%" specifiers ("%%" is a
// percent sign, any other would be replaced); command lines split into
// words with double and single quotes and C escapes; the prefixes of the
// program ("-", "@", ":", "+", "!", "|"); a lone ";" starting another
// command; and, when the command runs, "${NAME}" and a word "$NAME"
// replaced, "$$" a dollar sign. Read that way, the unit must hold its
// directives in their order and run exactly the program with `remote
// --no-open`, `--no-proxy` when switched on, `--name` and the trimmed name
// when not blank, and `--server` and the URL, with HOME as given.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "cmd/service.h"
#include "fuzz_util.h"

namespace {

namespace cmd = kelvor::cmd;
using kelvor::fuzz::Show;

constexpr std::string_view kTag = "systemd-unit";

// systemd strips " \t\n\r" around lines, keys and values.
std::string_view Strip(std::string_view s) {
  while (!s.empty() && std::string_view(" \t\n\r").find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && std::string_view(" \t\n\r").find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

struct Unit {
  std::vector<std::string> keys;  // "Section.Key", in order
  std::vector<std::string> values;
};

// Parses the unit file; nullopt when it is not well formed.
std::optional<Unit> ReadUnit(std::string_view text, std::string* why) {
  Unit u;
  std::string section;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\\') {
      *why = "a line that continues: " + Show(line);
      return std::nullopt;
    }
    line = Strip(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      if (line.back() != ']') {
        *why = "a broken section line: " + Show(line);
        return std::nullopt;
      }
      section = std::string(line.substr(1, line.size() - 2));
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || section.empty()) {
      *why = "a line that is no assignment: " + Show(line);
      return std::nullopt;
    }
    u.keys.push_back(section + "." + std::string(Strip(line.substr(0, eq))));
    u.values.emplace_back(Strip(line.substr(eq + 1)));
  }
  return u;
}

// Resolves the specifiers of a value: "%%" is "%"; any other is an error.
std::optional<std::string> Specifiers(std::string_view v, std::string* why) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) {
    if (v[i] != '%') {
      out += v[i];
      continue;
    }
    if (i + 1 < v.size() && v[i + 1] == '%') {
      out += '%';
      i++;
      continue;
    }
    *why = "a specifier would be replaced: " + Show(v.substr(i, 2));
    return std::nullopt;
  }
  return out;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// One C escape after a backslash at v[i]; advances i past it.
bool Unescape(std::string_view v, size_t& i, std::string& out) {
  if (i + 1 >= v.size()) return false;
  const char c = v[++i];
  switch (c) {
    case 'a':
      out += '\a';
      return true;
    case 'b':
      out += '\b';
      return true;
    case 'f':
      out += '\f';
      return true;
    case 'n':
      out += '\n';
      return true;
    case 'r':
      out += '\r';
      return true;
    case 't':
      out += '\t';
      return true;
    case 'v':
      out += '\v';
      return true;
    case 's':
      out += ' ';
      return true;
    case '\\':
    case '"':
    case '\'':
      out += c;
      return true;
    case 'x': {
      if (i + 2 >= v.size() || HexDigit(v[i + 1]) < 0 || HexDigit(v[i + 2]) < 0) return false;
      const int b = HexDigit(v[i + 1]) * 16 + HexDigit(v[i + 2]);
      if (b == 0) return false;
      out += static_cast<char>(b);
      i += 2;
      return true;
    }
    case 'u':
    case 'U': {
      const size_t n = c == 'u' ? 4 : 8;
      if (i + n >= v.size()) return false;
      uint32_t cp = 0;
      for (size_t k = 1; k <= n; k++) {
        const int d = HexDigit(v[i + k]);
        if (d < 0) return false;
        cp = cp * 16 + static_cast<uint32_t>(d);
      }
      if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
      AppendUTF8(out, cp);
      i += n;
      return true;
    }
    default:
      if (c >= '0' && c <= '7') {
        if (i + 2 >= v.size() || v[i + 1] < '0' || v[i + 1] > '7' || v[i + 2] < '0' || v[i + 2] > '7') return false;
        const int b = (c - '0') * 64 + (v[i + 1] - '0') * 8 + (v[i + 2] - '0');
        if (b == 0 || b > 255) return false;
        out += static_cast<char>(b);
        i += 2;
        return true;
      }
      return false;
  }
}

struct Word {
  std::string text;  // unquoted and unescaped
  std::string raw;   // as written
};

// Splits a value into words: quotes wrap a whole word, escapes work inside
// and outside them.
std::optional<std::vector<Word>> Words(std::string_view v, std::string* why) {
  std::vector<Word> words;
  size_t i = 0;
  for (;;) {
    while (i < v.size() && IsSpace(v[i])) i++;
    if (i == v.size()) return words;
    Word w;
    const size_t start = i;
    if (v[i] == '"' || v[i] == '\'') {
      const char q = v[i++];
      for (;; i++) {
        if (i == v.size()) {
          *why = "an unclosed quote";
          return std::nullopt;
        }
        if (v[i] == q) break;
        if (v[i] == '\\') {
          if (!Unescape(v, i, w.text)) {
            *why = "a bad escape in " + Show(v.substr(start));
            return std::nullopt;
          }
          continue;
        }
        w.text += v[i];
      }
      i++;
      if (i < v.size() && !IsSpace(v[i])) {
        *why = "a closing quote not followed by white space: " + Show(v.substr(start));
        return std::nullopt;
      }
    } else {
      for (; i < v.size() && !IsSpace(v[i]); i++) {
        if (v[i] == '\\') {
          if (!Unescape(v, i, w.text)) {
            *why = "a bad escape in " + Show(v.substr(start));
            return std::nullopt;
          }
          continue;
        }
        if (v[i] == '"' || v[i] == '\'') {
          *why = "a quote inside a word: " + Show(v.substr(start));
          return std::nullopt;
        }
        w.text += v[i];
      }
    }
    w.raw = std::string(v.substr(start, i - start));
    words.push_back(std::move(w));
  }
}

bool IsEnvNameStart(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// An argument as the command sees it after the variables are replaced.
std::optional<std::string> Variables(const std::string& arg, std::string* why) {
  if (arg.size() >= 2 && arg[0] == '$' && arg[1] != '{' && arg[1] != '$' && IsEnvNameStart(arg[1])) {
    *why = "a word that is a variable: " + Show(arg);
    return std::nullopt;
  }
  std::string out;
  for (size_t i = 0; i < arg.size(); i++) {
    if (arg[i] != '$') {
      out += arg[i];
    } else if (i + 1 < arg.size() && arg[i + 1] == '$') {
      out += '$';
      i++;
    } else if (i + 1 < arg.size() && arg[i + 1] == '{') {
      *why = "a variable inside an argument: " + Show(arg);
      return std::nullopt;
    } else {
      out += '$';
    }
  }
  return out;
}

std::string Part(std::string_view p) {
  std::string s(p);
  std::erase(s, '\0');  // no command line, path or variable holds one
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = kelvor::fuzz::SplitParts(kelvor::fuzz::AsText(data, size), 5);
  cmd::ServiceSettings settings;
  settings.exe = Part(parts[0]);
  if (settings.exe.empty() || settings.exe[0] != '/') settings.exe.insert(0, "/");  // the running program's path
  settings.url = Part(parts[1]);
  settings.name = Part(parts[2]);
  const std::string home = Part(parts[3]);
  settings.no_proxy = !parts[4].empty() && (static_cast<uint8_t>(parts[4][0]) & 1);

  const std::string text = cmd::renderSystemdUnit(settings, home);
  const std::string where = " in the unit for " + Show(settings.exe) + " " + Show(settings.url) + " " +
                            Show(settings.name) + " " + Show(home) + ":\n" + text;
  std::string why;
  std::optional<Unit> unit = ReadUnit(text, &why);
  FUZZ_CHECK(unit.has_value(), kTag, why + where);
  std::vector<std::string> want_keys = {
      "Unit.Description", "Unit.After",         "Unit.Wants",       "Service.Type",           "Service.ExecStart",
      "Service.Restart",  "Service.RestartSec", "Service.KillMode", "Service.TimeoutStopSec", "Service.Environment"};
  if (settings.no_proxy) want_keys.push_back("Service.Environment");
  want_keys.push_back("Install.WantedBy");
  FUZZ_CHECK(unit->keys == want_keys, kTag, "other directives" + where);

  // ExecStart: the program and its arguments.
  const std::string& exec = unit->values[4];
  FUZZ_CHECK(!exec.empty() && std::string_view("-@:+!|").find(exec[0]) == std::string_view::npos, kTag,
             "the program carries a prefix" + where);
  std::optional<std::string> resolved = Specifiers(exec, &why);
  FUZZ_CHECK(resolved.has_value(), kTag, why + where);
  std::optional<std::vector<Word>> words = Words(*resolved, &why);
  FUZZ_CHECK(words.has_value(), kTag, why + where);
  std::vector<std::string> argv;
  for (size_t i = 0; i < words->size(); i++) {
    const Word& w = (*words)[i];
    FUZZ_CHECK(w.raw != ";", kTag, "a second command" + where);
    if (i == 0) {
      argv.push_back(w.text);  // the program: no variables in it
      continue;
    }
    std::optional<std::string> arg = Variables(w.text, &why);
    FUZZ_CHECK(arg.has_value(), kTag, why + where);
    argv.push_back(*arg);
  }
  std::vector<std::string> want_argv = {settings.exe, "remote", "--no-open"};
  if (settings.no_proxy) want_argv.emplace_back("--no-proxy");
  if (const std::string name(kelvor::base::TrimSpace(settings.name)); !name.empty()) {
    want_argv.insert(want_argv.end(), {"--name", name});
  }
  want_argv.insert(want_argv.end(), {"--server", settings.url});
  FUZZ_CHECK(argv == want_argv, kTag, "another command line" + where);

  // Environment: HOME, and the proxy switch.
  std::vector<std::string> want_env = {"HOME=" + home};
  for (size_t k = 0; k < (settings.no_proxy ? 2u : 1u); k++) {
    std::optional<std::string> value = Specifiers(unit->values[9 + k], &why);
    FUZZ_CHECK(value.has_value(), kTag, why + where);
    std::optional<std::vector<Word>> items = Words(*value, &why);
    FUZZ_CHECK(items.has_value(), kTag, why + where);
    FUZZ_CHECK(items->size() == 1 && (*items)[0].text == (k == 0 ? "HOME=" + home : "KELVOR_NO_PROXY=1"), kTag,
               "another environment" + where);
  }
  return 0;
}
