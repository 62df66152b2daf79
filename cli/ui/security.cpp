#include "cli/ui/security.h"

#include <random>

namespace dcaxis::ui {
namespace {

// Host names are case-blind; browsers send them in lower case.
std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// 0.0.0.0, ::, 0:0::0 and the like: every interface of the machine.
bool every_interface(const std::string& listen) {
    if (listen.empty() || listen == "::") return true;
    bool zero = false;
    for (const char c : listen) {
        if (c == '0') zero = true;
        else if (c != '.' && c != ':') return false;
    }
    return zero;
}

bool is_loopback(const std::string& address) {
    const std::string a = lower(address);
    return a == "localhost" || a.rfind("127.", 0) == 0 || a == "::1" || a == "0:0:0:0:0:0:0:1";
}

// An IPv6 address stands in brackets in an address and a Host header.
std::string url_host(const std::string& address) {
    return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

std::string escape_html(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

bool listens_beyond_loopback(const std::string& listen) { return !is_loopback(listen); }

reach reach_of(const std::string& listen, int port, const std::vector<std::string>& names,
               const std::vector<std::string>& addresses) {
    reach r;
    r.beyond_loopback = listens_beyond_loopback(listen);
    std::vector<std::string> accepted = {"127.0.0.1", "localhost", "[::1]"};
    accepted.insert(accepted.end(), names.begin(), names.end());
    if (every_interface(listen)) {
        // 0.0.0.0 takes IPv4 alone; :: takes IPv6 and IPv4 (the server
        // asks for both).
        const bool ipv6 = listen.find(':') != std::string::npos;
        r.local_host = ipv6 ? "[::1]" : "127.0.0.1";
        for (const std::string& address : addresses) {
            accepted.push_back(url_host(address));
            const bool reachable = ipv6 || address.find(':') == std::string::npos;
            if (reachable && !is_loopback(address)) r.other_hosts.push_back(url_host(address));
        }
        // The machine's name first: it is what a browser elsewhere would use.
        if (!names.empty()) {
            r.printed_host = names.front();
        } else if (!r.other_hosts.empty()) {
            r.printed_host = r.other_hosts.front();
            r.other_hosts.erase(r.other_hosts.begin());
        } else {
            r.printed_host = r.local_host;
        }
    } else {
        r.printed_host = r.local_host = url_host(listen);
        accepted.push_back(r.printed_host);
    }
    for (const std::string& host : accepted) {
        r.hosts.insert(lower(host) + ":" + std::to_string(port));
        // A browser leaves out the port it takes for granted.
        if (port == 80) r.hosts.insert(lower(host));
    }
    return r;
}

std::string redirect_page(const std::string& url) {
    const std::string href = escape_html(url);
    return "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta http-equiv=\"refresh\" content=\"0; url=" + href + "\">\n<title>dcaxis ui</title>\n</head>\n"
           "<body>\n<p>Opening the control panel: <a href=\"" + href + "\">" + href + "</a></p>\n</body>\n</html>\n";
}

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

bool gatekeeper::shows_token(std::string_view head) const {
    std::size_t end = head.find("\r\n");
    if (end == std::string_view::npos) return false;
    // The request line's address: "?token=" or "&token=" in its query.
    const std::string_view line = head.substr(0, end);
    for (std::size_t at = line.find("token="); at != std::string_view::npos; at = line.find("token=", at + 1)) {
        if (at == 0 || (line[at - 1] != '?' && line[at - 1] != '&')) continue;
        std::size_t stop = line.find_first_of("& #", at);
        if (stop == std::string_view::npos) stop = line.size();
        if (token_matches(std::string(line.substr(at + 6, stop - at - 6)))) return true;
    }
    // Each Cookie header line.
    for (std::size_t start = end + 2; start < head.size(); start = end + 2) {
        end = head.find("\r\n", start);
        if (end == std::string_view::npos || end == start) break;
        const std::string_view header = head.substr(start, end - start);
        if (header.size() > 7 && lower(std::string(header.substr(0, 7))) == "cookie:" &&
            token_matches(cookie_token(std::string(header.substr(7)))))
            return true;
    }
    return false;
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

bool gatekeeper::cross_site(const request_view& r) {
    return !r.fetch_site.empty() && r.fetch_site != "same-origin" && r.fetch_site != "none";
}

std::string gatekeeper::refuse(const request_view& r) const {
    if (hosts_.count(lower(r.host)) == 0) return "foreign Host header";
    const std::string origin = lower(r.origin);
    if (!origin.empty() && hosts_.count(origin.rfind("http://", 0) == 0 ? origin.substr(7) : std::string{}) == 0)
        return "foreign Origin header";
    // The token in the address is for the printed address alone, which
    // moves it into the cookie; a token anywhere else in an address ends up
    // in histories and logs. The printed address is reached from the page
    // that opens the browser, a file, so it comes as a cross-site
    // navigation: the token is what it carries instead of the cookie.
    const bool printed_address = r.method == "GET" && r.path == "/";
    if (printed_address && token_matches(r.query_token)) return {};
    if (cross_site(r)) return "cross-site request";
    // Browsers send Origin with every POST; a POST without one did not come
    // from the panel's page.
    if (r.method != "GET" && r.method != "HEAD" && r.origin.empty()) return "missing Origin header";
    if (!token_matches(cookie_token(r.cookie))) return missing_token;
    return {};
}

}  // namespace dcaxis::ui
