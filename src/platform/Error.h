#pragma once

#include <exception>
#include <string>

namespace vt {

// Base of every failure the system throws. Two texts:
//  - localizedDescription(): what the user sees; also what events and log entries store.
//  - description(): the full value as a log line prints it (type, case and payload), e.g.
//    "KeychainError.unexpectedStatus(-25300)".
// Neither text may ever hold a password, token, authorization code or credential JSON.
class Error : public std::exception {
public:
    Error(std::string localizedDescription, std::string description);
    ~Error() override;

    const std::string& localizedDescription() const noexcept { return localized_; }
    const std::string& description() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    std::string localized_;
    std::string description_;
};

// The text a log line shows for any exception: description() of an Error, what() otherwise.
std::string describe(const std::exception& e);
// The text a user sees for any exception: localizedDescription() of an Error, what() otherwise.
std::string localizedDescriptionOf(const std::exception& e);

}  // namespace vt
