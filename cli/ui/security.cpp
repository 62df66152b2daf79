#include "cli/ui/security.h"

#include <random>

namespace dcaxis::ui {

gatekeeper::gatekeeper(std::string token, std::set<std::string> hosts) : token_(std::move(token)), hosts_(std::move(hosts)) {}

std::string gatekeeper::random_token() {
    std::random_device device;  // the OS's entropy source on Linux and Windows
    static const char digits[] = "0123456789abcdef";
    std::string token;
    for (int i = 0; i < 8; ++i) {
        uint32_t word = device();
        for (int j = 0; j < 8; ++j, word >>= 4) token += digits[word & 0xF];
    }
    return token;
}

bool gatekeeper::token_matches(const std::string& candidate) const {
    // Same time for every wrong guess of the right length.
    if (candidate.size() != token_.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < token_.size(); ++i) difference |= static_cast<unsigned char>(candidate[i] ^ token_[i]);
    return difference == 0;
}

std::string gatekeeper::cookie_token(const std::string& header) {
    const std::string name = "dcaxis_token=";
    std::size_t at = 0;
    while (at < header.size()) {
        while (at < header.size() && (header[at] == ' ' || header[at] == ';')) ++at;
        std::size_t end = header.find(';', at);
        if (end == std::string::npos) end = header.size();
        if (header.compare(at, name.size(), name) == 0) return header.substr(at + name.size(), end - at - name.size());
        at = end;
    }
    return {};
}

std::string gatekeeper::refuse(const request_view& r) const {
    if (hosts_.count(r.host) == 0) return "foreign Host header";
    if (!r.origin.empty() && hosts_.count(r.origin.rfind("http://", 0) == 0 ? r.origin.substr(7) : std::string{}) == 0)
        return "foreign Origin header";
    if (!r.fetch_site.empty() && r.fetch_site != "same-origin" && r.fetch_site != "none")
        return "cross-site request";
    // Browsers send Origin with every POST; a POST without one did not come
    // from the panel's page.
    if (r.method != "GET" && r.method != "HEAD" && r.origin.empty()) return "missing Origin header";
    // The token in the address is for the printed address alone, which
    // moves it into the cookie; a token anywhere else in an address ends up
    // in histories and logs.
    const bool printed_address = r.method == "GET" && r.path == "/";
    if (!token_matches(cookie_token(r.cookie)) && !(printed_address && token_matches(r.query_token)))
        return "missing or wrong token";
    return {};
}

}  // namespace dcaxis::ui
