// A test certificate authority and a server certificate it signed, for TLS
// tests on loopback (or inside a test's own network namespace). The fake
// gateway's driver makes them with openssl (tests/gateway/driver.mjs), in a
// directory of the test's own; the test trusts the CA through SSL_CERT_FILE.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/json.h"
#include "base/spawn.h"

#ifndef KELVOR_TEST_SRC_DIR
#error "test_certs.h needs KELVOR_TEST_SRC_DIR (set for every test executable)"
#endif

namespace kelvor::testutil {

struct TestCerts {
  std::string ca, cert, key;  // PEM files; all empty when they could not be made
};

// A CA and a certificate for the DNS `names` and IP addresses `ips`, written
// to `dir`. A failure is a test failure, with empty paths.
inline TestCerts MakeTestCerts(const std::string& dir, const std::vector<std::string>& names,
                               const std::vector<std::string>& ips) {
  auto list = [](const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& s : items) out += fmt::format("{}'{}'", out.empty() ? "" : ", ", s);
    return "[" + out + "]";
  };
  const std::string script = fmt::format(
      "import('{}/gateway/driver.mjs').then(async (m) => {{"
      " const c = await m.makeTestCertificates('{}', {{ names: {}, ips: {} }});"
      " process.stdout.write(JSON.stringify(c)); }})",
      KELVOR_TEST_SRC_DIR, dir, list(names), list(ips));
  base::SpawnOptions so;
  so.argv = {"node", "--input-type=module", "-e", script};
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  auto out = base::RunCapture(ctx, so);
  cancel();
  TestCerts certs;
  EXPECT_TRUE(out.ok() && out->status.success()) << (out.ok() ? out->err : out.error().text());
  if (!out.ok() || !out->status.success()) return certs;
  auto v = base::json::Parse(out->out);
  EXPECT_TRUE(v.ok()) << out->out;
  if (!v.ok()) return certs;
  auto field = [&](const char* name) {
    const base::json::Value* f = v->Find(name);
    return f != nullptr && f->is_string() ? f->as_string() : std::string();
  };
  certs.ca = field("ca");
  certs.cert = field("cert");
  certs.key = field("key");
  return certs;
}

}  // namespace kelvor::testutil
