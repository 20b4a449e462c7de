// Shared pieces of the fetch tests: a resolver that answers from a table (and
// can rebind), a dial map that sends vetted addresses to loopback servers and
// records every dial, and a guardrail configuration in a temporary directory.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "http/ipaddr.h"
#include "localtools/guard/config.h"
#include "localtools/net/fetch_env.h"
#include "testutil/temp_dir.h"

namespace kelvor::localtools::net::testing {

using http::Endpoint;
using http::IPAddr;
using http::Resolver;

inline IPAddr IP(const std::string& text) {
  auto ip = IPAddr::Parse(text);
  EXPECT_TRUE(ip.has_value()) << text;
  return ip.value_or(IPAddr());
}

// Answers from a table keyed by lower-cased name; a name given several
// answers gets them in turn, the last one repeating.
class FakeResolver {
 public:
  void Add(const std::string& name, std::vector<std::string> addrs) { AddSequence(name, {std::move(addrs)}); }
  void AddSequence(const std::string& name, std::vector<std::vector<std::string>> answers) {
    std::lock_guard lock(s_->mu);
    s_->answers[Lower(name)] = std::move(answers);
  }
  int Calls(const std::string& name) const {
    std::lock_guard lock(s_->mu);
    auto it = s_->calls.find(Lower(name));
    return it == s_->calls.end() ? 0 : it->second;
  }
  Resolver AsResolver() const {
    auto s = s_;
    return [s](const base::Context& ctx, const std::string& host) -> base::Result<std::vector<IPAddr>> {
      if (ctx.Done()) return ctx.Err();
      std::lock_guard lock(s->mu);
      std::string key = Lower(host);
      int n = s->calls[key]++;
      auto it = s->answers.find(key);
      if (it == s->answers.end()) return base::Error::New("lookup " + host + ": no such host");
      const auto& seq = it->second;
      std::vector<IPAddr> out;
      for (const auto& a : seq[std::min<size_t>(n, seq.size() - 1)]) out.push_back(*IPAddr::Parse(a));
      return out;
    };
  }

 private:
  static std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  struct State {
    std::mutex mu;
    std::map<std::string, std::vector<std::vector<std::string>>> answers;
    std::map<std::string, int> calls;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

// Sends dials of chosen vetted addresses to a loopback port; records every
// endpoint that reached the dial (after vetting, before the mapping).
class DialMap {
 public:
  void Map(const std::string& addr, uint16_t loopback_port) {
    std::lock_guard lock(s_->mu);
    s_->to[IP(addr)] = loopback_port;
  }
  std::vector<std::string> Dials() const {
    std::lock_guard lock(s_->mu);
    return s_->dials;
  }
  DialOverride AsOverride() const {
    auto s = s_;
    return [s](const Endpoint& ep) -> std::optional<Endpoint> {
      std::lock_guard lock(s->mu);
      s->dials.push_back(ep.String());
      for (const auto& [addr, port] : s->to) {
        if (addr == ep.addr) return Endpoint{IPAddr::V4(127, 0, 0, 1), port};
      }
      return std::nullopt;
    };
  }

 private:
  struct Less {
    bool operator()(const IPAddr& a, const IPAddr& b) const { return a.bytes() < b.bytes(); }
  };
  struct State {
    std::mutex mu;
    std::map<IPAddr, uint16_t, Less> to;
    std::vector<std::string> dials;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

// A ConfigManager on a temporary directory, with an optional config.json.
class TempConfig {
 public:
  explicit TempConfig(const std::string& config_json = "") {
    if (!config_json.empty()) std::ofstream(dir_ + "/config.json") << config_json;
    auto m = guard::NewConfigManager(dir_);
    EXPECT_TRUE(m.ok()) << m.error().text();
    if (m.ok()) manager_ = std::move(m).value();
  }
  // The configuration with blockPrivateNetwork set.
  static std::unique_ptr<TempConfig> Blocking() {
    auto c = std::make_unique<TempConfig>();
    base::Error err = c->manager().SetValue("blockPrivateNetwork", base::json::Value(true));
    EXPECT_TRUE(err.ok()) << err.text();
    return c;
  }
  guard::ConfigManager& manager() { return *manager_; }

 private:
  testutil::TempDir tmp_;
  std::string dir_ = tmp_.path();
  std::unique_ptr<guard::ConfigManager> manager_;
};

// An environment with the given resolver and dial map and no proxy.
inline FetchEnv TestEnv(const FakeResolver& resolver, const DialMap& dials) {
  FetchEnv env;
  env.resolve = resolver.AsResolver();
  env.dial_override = dials.AsOverride();
  return env;
}

}  // namespace kelvor::localtools::net::testing
