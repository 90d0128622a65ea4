/*
 * Keeps each secret in a map under one string joined from service and account; save, load and
 * remove hold the same mutex, so threads can share one store.
 */
#include "MemoryKeychain.h"

namespace vt::bench {

void MemoryKeychain::save(std::string_view data, std::string_view service, std::string_view account, std::stop_token) {
    std::lock_guard lock(m_);
    // Assigning through the index replaces an earlier secret of the same key.
    items_[key(service, account)] = std::string(data);
}

std::string MemoryKeychain::load(std::string_view service, std::string_view account, std::stop_token) {
    std::lock_guard lock(m_);
    return items_.at(key(service, account));
}

void MemoryKeychain::remove(std::string_view service, std::string_view account, std::stop_token) {
    std::lock_guard lock(m_);
    items_.erase(key(service, account));
}

std::string MemoryKeychain::key(std::string_view service, std::string_view account) {
    return std::string(service) + "/" + std::string(account);
}

}  // namespace vt::bench
