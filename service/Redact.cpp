#include "service/Redact.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <utility>

namespace ostrel::service {
namespace {

using Span = std::pair<size_t, size_t>;  // [begin, end) of a password in the text

bool blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// scheme://user:PASSWORD@host: the user part ends at the authority's last @.
void urlPasswords(const std::string& t, std::vector<Span>& out) {
    for (size_t p = t.find("://"); p != std::string::npos; p = t.find("://", p + 3)) {
        const size_t a = p + 3;
        size_t e = a;
        while (e < t.size() && !blank(t[e]) && t[e] != '/' && t[e] != '?' && t[e] != '#') ++e;
        const size_t at = t.rfind('@', e == 0 ? 0 : e - 1);
        if (at == std::string::npos || at < a) continue;
        const size_t colon = t.find(':', a);
        if (colon < at) out.emplace_back(colon + 1, at);
    }
}

// "***" where a value starts, followed by what ends a value in a message.
bool alreadyMasked(const std::string& t, size_t i) {
    const size_t n = std::char_traits<char>::length(kRedacted);
    if (t.compare(i, n, kRedacted) != 0) return false;
    return i + n == t.size() || blank(t[i + n]) || std::string("&:,;)\"'").find(t[i + n]) != std::string::npos;
}

// password=VALUE (any case, any prefix such as sslpassword): a URL query
// value ends at & or a blank; a keyword/value string may quote it with ',
// escaping ' and \ with a backslash.
void keywordPasswords(const std::string& t, std::vector<Span>& out) {
    std::string lower(t.size(), ' ');
    std::transform(t.begin(), t.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    static const std::string kKey = "password";
    for (size_t k = lower.find(kKey); k != std::string::npos; k = lower.find(kKey, k + kKey.size())) {
        size_t i = k + kKey.size();
        while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
        if (i >= t.size() || t[i] != '=') continue;
        ++i;
        while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
        size_t e = i;
        if (alreadyMasked(t, i)) {
            continue;  // an error message logged again keeps its text
        } else if (i < t.size() && t[i] == '\'') {
            for (e = i + 1; e < t.size() && t[e] != '\''; ++e)
                if (t[e] == '\\' && e + 1 < t.size()) ++e;
            out.emplace_back(i + 1, e);
        } else {
            while (e < t.size() && !blank(t[e]) && t[e] != '&') ++e;
            out.emplace_back(i, e);
        }
    }
}

std::vector<Span> passwordSpans(const std::string& t) {
    std::vector<Span> spans;
    urlPasswords(t, spans);
    keywordPasswords(t, spans);
    std::sort(spans.begin(), spans.end());
    std::vector<Span> merged;
    for (const Span& s : spans) {
        if (s.first >= s.second) continue;
        if (!merged.empty() && s.first <= merged.back().second)
            merged.back().second = std::max(merged.back().second, s.second);
        else
            merged.push_back(s);
    }
    return merged;
}

std::string percentDecoded(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

struct Registry {
    std::mutex mutex;
    std::vector<std::string> secrets;  // longest first, so none is left half shown
};

Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

std::string redact(const std::string& text) {
    std::string out = text;
    const auto spans = passwordSpans(out);
    for (auto s = spans.rbegin(); s != spans.rend(); ++s) out.replace(s->first, s->second - s->first, kRedacted);
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    for (const std::string& secret : r.secrets)
        for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 3))
            out.replace(at, secret.size(), kRedacted);
    return out;
}

void registerSecret(const std::string& secret) {
    if (secret.size() < 4) return;
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (std::find(r.secrets.begin(), r.secrets.end(), secret) != r.secrets.end()) return;
    r.secrets.push_back(secret);
    std::stable_sort(r.secrets.begin(), r.secrets.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::vector<std::string> passwordsIn(const std::string& text) {
    std::vector<std::string> found;
    for (const Span& s : passwordSpans(text)) {
        const std::string raw = text.substr(s.first, s.second - s.first);
        found.push_back(raw);
        const std::string decoded = percentDecoded(raw);
        if (decoded != raw) found.push_back(decoded);
    }
    return found;
}

}  // namespace ostrel::service
