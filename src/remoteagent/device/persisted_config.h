// The saved session, device.json: the device id, the gateway origin the
// session belongs to and its tokens. Only the record and its JSON form live
// here (two-space indented, no final line feed, keys in declaration order);
// writing the file is session_file.h's, restoring the session the agent's.
//
// Plain value records and pure functions, except SavedServerOrigin, which
// reads the file. Safe for concurrent use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace kelvor::remoteagent::device {

// Where the session belongs.
struct AuthContext {
  static constexpr std::string_view kJsonTypeName = "remoteagent.AuthContext";

  std::string server_origin;  // scheme://host[:port]

  template <class V>
  void JsonFields(V& v) {
    v.Field("serverOrigin", server_origin);
  }
  friend bool operator==(const AuthContext&, const AuthContext&) = default;
};

// The session tokens; also what the channel hands over after a refresh.
struct SavedTokens {
  static constexpr std::string_view kJsonTypeName = "remoteagent.SavedTokens";

  std::string access_token;
  std::string refresh_token;
  std::string user_email;

  template <class V>
  void JsonFields(V& v) {
    v.Field("access_token", access_token);
    v.Field("refresh_token", refresh_token, base::json::kOmitEmpty);
    v.Field("user_email", user_email, base::json::kOmitEmpty);
  }
  friend bool operator==(const SavedTokens&, const SavedTokens&) = default;
};

// The content of device.json.
struct PersistedConfig {
  static constexpr std::string_view kJsonTypeName = "remoteagent.PersistedConfig";

  std::string device_id;
  std::optional<AuthContext> auth_context;  // left out when absent
  std::optional<SavedTokens> session;       // left out when absent

  template <class V>
  void JsonFields(V& v) {
    v.Field("deviceId", device_id);
    v.Field("authContext", auth_context, base::json::kOmitEmpty);
    v.Field("session", session, base::json::kOmitEmpty);
  }
  friend bool operator==(const PersistedConfig&, const PersistedConfig&) = default;
};

// The record in `text`; the JSON layer's error when it does not decode.
base::Result<PersistedConfig> DecodePersistedConfig(std::string_view text);
// The file's text for `config`.
std::string EncodePersistedConfig(const PersistedConfig& config);

// The serverOrigin of the authContext of the session file at `session_path`
// (the default one when empty); "" when the file is missing, unreadable, not
// valid JSON or without authContext.
std::string SavedServerOrigin(std::string_view session_path);

}  // namespace kelvor::remoteagent::device
