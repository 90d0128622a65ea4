#pragma once

#include "accounts/KeychainProtocol.h"

#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace vt::bench {

// Secrets in memory: a benchmark measures the engine, not the keyring daemon.
class MemoryKeychain final : public KeychainProtocol {
public:
    void save(std::string_view data, std::string_view service, std::string_view account, std::stop_token) override;
    std::string load(std::string_view service, std::string_view account, std::stop_token) override;
    void remove(std::string_view service, std::string_view account, std::stop_token) override;

private:
    static std::string key(std::string_view service, std::string_view account);
    std::mutex m_;
    std::map<std::string, std::string> items_;
};

}  // namespace vt::bench
