/*
 * Maps an account to its stored JSON record and back. Reading takes the fields one at a time
 * through a JSONObjectReader and throws at the first bad one, so the caller gets a complete
 * account or none.
 */
#include "accounts/EmailAccount.h"

#include "accounts/DecodingError.h"
#include "accounts/JSONObjectReader.h"

namespace vt {

nlohmann::ordered_json EmailAccount::toJSON() const {
    // ordered_json keeps insertion order, so the order of these assignments is the key order of
    // the record.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = id.string();
    out["provider"] = std::string(rawValue(provider));
    out["email"] = email;
    out["imapHost"] = imapHost;
    out["imapPort"] = imapPort;
    out["useSSL"] = useSSL;
    out["isEnabled"] = isEnabled;
    if (lastSyncDate) out["lastSyncDate"] = storableDate(*lastSyncDate).timeIntervalSinceReferenceDate;
    if (lastProcessedUID) out["lastProcessedUID"] = *lastProcessedUID;
    out["authType"] = std::string(rawValue(authType));
    return out;
}

EmailAccount EmailAccount::fromJSON(const nlohmann::json& value) {
    JSONObjectReader in(value);
    EmailAccount account;
    auto id = UUID::parse(in.requiredString("id"));
    if (!id) throw DecodingError::typeMismatch("id", "UUID");
    account.id = *id;
    auto provider = emailProviderFromRawValue(in.requiredString("provider"));
    if (!provider) throw DecodingError::typeMismatch("provider", "\"gmail\", \"outlook\" or \"imap\"");
    account.provider = *provider;
    account.email = in.requiredString("email");
    account.imapHost = in.requiredString("imapHost");
    // The bound is the largest uint16_t, so the cast cannot lose bits: 65536 throws instead of
    // turning into port 0.
    account.imapPort = static_cast<std::uint16_t>(in.requiredUnsigned("imapPort", 65535));
    account.useSSL = in.requiredBool("useSSL");
    account.isEnabled = in.requiredBool("isEnabled");
    if (auto seconds = in.optionalNumber("lastSyncDate")) account.lastSyncDate = Date{*seconds};
    if (auto uid = in.optionalUnsigned("lastProcessedUID", 4294967295u))
        account.lastProcessedUID = static_cast<std::uint32_t>(*uid);
    // Without the key the struct's default, password, stays; a string that is present but unlisted
    // throws rather than falling back.
    if (auto raw = in.optionalString("authType")) {
        auto type = authTypeFromRawValue(*raw);
        if (!type) throw DecodingError::typeMismatch("authType", "\"password\" or \"oauth2\"");
        account.authType = *type;
    }
    return account;
}

}  // namespace vt
