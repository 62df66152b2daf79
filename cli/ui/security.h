// Who may talk to the panel: only a page the panel served itself, from the
// address it printed. A page that moves a motor must not be driven by another
// web site (cross-site requests), by a name that resolves to loopback (DNS
// rebinding) or by another local user without the token.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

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

// Where the panel can be reached, from the address it listens on.
struct reach {
    std::string printed_host;               // the host of the address printed for the user
    std::vector<std::string> other_hosts;   // for an address of every interface: the machine's others
    std::string local_host;                 // the host the browser on this machine is sent to
    std::set<std::string> hosts;            // the Host headers accepted, "name:port" in lower case
    bool beyond_loopback = false;           // other machines may reach the port
};

// `listen` as given to --listen: an address, a name, or one of every
// interface (0.0.0.0, ::). `names` and `addresses` are the machine's, asked
// for only when the panel listens beyond loopback.
bool listens_beyond_loopback(const std::string& listen);
reach reach_of(const std::string& listen, int port, const std::vector<std::string>& names,
               const std::vector<std::string>& addresses);

// A page that sends the browser on to `url` at once: the browser opens it from
// a file, so that the address with the token never stands on a command line.
std::string redirect_page(const std::string& url);

class gatekeeper {
public:
    gatekeeper(std::string token, std::set<std::string> hosts);
    const std::string& token() const { return token_; }
    // Empty when the request may pass; otherwise the reason it is refused.
    std::string refuse(const request_view& request) const;
    static constexpr const char* missing_token = "missing or wrong token";  // refuse's reason without the token
    // Whether the browser says that the request comes from another site.
    static bool cross_site(const request_view& request);
    bool token_matches(const std::string& candidate) const;
    // Whether a request's raw header (request line and header lines) carries
    // the token, in its cookie or in its address: the request may pass. For
    // a look at a connection before any thread is spent on it.
    bool shows_token(std::string_view head) const;
    static std::string cookie_token(const std::string& cookie_header);
    static std::string random_token();

private:
    std::string token_;
    std::set<std::string> hosts_;  // "127.0.0.1:8080", "localhost:8080", in lower case
};

}  // namespace dcaxis::ui
