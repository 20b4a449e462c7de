// The one writer of device.json. WriteSessionFile replaces the whole record
// (atomically, 0600); UpdateSavedSession re-reads the file under its lock
// and writes it back only when the caller's check finds it still holds what
// the caller set out to change, so that a logout or another writer in
// between is never undone. Whoever saves, refreshes or rotates the session's
// tokens goes through one of the two.
//
// Plain functions; the file lock orders writers across processes.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"
#include "env/env.h"
#include "remoteagent/device/persisted_config.h"

namespace kelvor::remoteagent::device {

// Writes `config` to `path` as its JSON form and returns the text written.
// The caller holds the file's lock.
base::Result<std::string> WriteSessionFile(const std::string& path, const PersistedConfig& config);

// Under the lock of `path` (waiting up to `lock_wait` on `env`'s clock),
// reads the record and hands it to `change`, which changes it and returns
// true to have it written back, or returns false to leave the file as it is.
// Fails with the lock's, the read's or the write's error, or "decode" when
// the file is not a record; the file is then left as it was.
base::Error UpdateSavedSession(const env::Env& env, const std::string& path, std::chrono::milliseconds lock_wait,
                               const std::function<bool(PersistedConfig&)>& change);

// What a user is told when tokens the gateway has just issued could not be
// saved (`err`): a gateway that rotates refresh tokens has then retired the
// one still saved, and the next start may have to pair again.
// "the gateway issued new tokens for this session and saving them to <path>
// failed (<err>): the saved session may be lost; run 'kelvor login' if the
// next start asks to pair again"
std::string SessionMayBeLostText(const std::string& path, const base::Error& err);

}  // namespace kelvor::remoteagent::device
