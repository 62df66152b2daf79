// Who may talk to the panel: only a page the panel served itself, from the
// address it printed. A page that moves a motor must not be driven by another
// web site (cross-site requests), by a name that resolves to loopback (DNS
// rebinding) or by another local user without the token.
#pragma once

#include <set>
#include <string>

namespace dcaxis::ui {

struct request_view {
    std::string method;
    std::string path;
    std::string host;     // the Host header
    std::string origin;   // the Origin header, empty when absent
    std::string fetch_site;  // Sec-Fetch-Site, empty when absent
    std::string cookie;   // the Cookie header
    std::string query_token;
};

class gatekeeper {
public:
    gatekeeper(std::string token, std::set<std::string> hosts);
    const std::string& token() const { return token_; }
    // Empty when the request may pass; otherwise the reason it is refused.
    std::string refuse(const request_view& request) const;
    bool token_matches(const std::string& candidate) const;
    static std::string cookie_token(const std::string& cookie_header);
    static std::string random_token();

private:
    std::string token_;
    std::set<std::string> hosts_;  // "127.0.0.1:8080", "localhost:8080"
};

}  // namespace dcaxis::ui
