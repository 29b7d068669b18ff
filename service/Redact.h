// Secrets out of log lines and error messages. redact() masks the places a
// password takes in text: the password of a URL's user part
// (scheme://user:PASSWORD@host), password=VALUE in a URL's query or a
// PostgreSQL keyword/value string (quoted values too), and every secret the
// process has registered (the token, the MQTT password, the store's
// password). The logger applies it to every line it writes.
#pragma once

#include <string>
#include <vector>

namespace ostrel::service {

inline constexpr const char* kRedacted = "***";

// The text with every password it holds and every registered secret masked.
std::string redact(const std::string& text);

// Remembers a secret so that no later line shows it. Secrets shorter than
// four characters are not searched for (they would mask ordinary words);
// the forms above still hide them where they appear as passwords.
void registerSecret(const std::string& secret);

// The passwords a URL or connection string holds, as written and
// percent-decoded: what registerSecret should learn from a store's address.
std::vector<std::string> passwordsIn(const std::string& text);

}  // namespace ostrel::service
