// The panel's HTTP server: the embedded page, one event stream per tab, and a
// POST interface whose every command goes through its port's one owner. A
// request for one controller names it as `?device=PATH`; without it the
// request goes to the only controller open, if there is one.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <chrono>
#include <thread>
#include <variant>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <dcaxis_core.h>
#include <dcaxis_version.h>

#include "cli/core/axis_profile.h"
#include "cli/core/device_select.h"
#include "cli/core/firmware_estimate.h"
#include "cli/core/records.h"
#include "cli/core/results.h"
#include "cli/core/settings_file.h"
#include "cli/core/settings_range.h"
#include "cli/exit_codes.h"
#include "cli/ui/assets.h"
#include "cli/ui/connections.h"
#include "cli/ui/device_owner.h"
#include "cli/ui/platform.h"
#include "cli/ui/security.h"
#include "cli/ui/sockets.h"
#include "cli/ui/ui.h"

namespace dcaxis::ui {
namespace {

using json = nlohmann::ordered_json;

// A call's result with the device's last outcome in words.
json reply(dcaxis_controller* device, dcaxis_result result) {
    return {{"ok", result == DCAXIS_DONE}, {"result", result}, {"words", cli::last_outcome_words(device)}};
}

json no_device() { return {{"ok", false}, {"words", "no device is open"}}; }

// ---- settings, in the settings file format of `dcaxis settings save` ----------

json read_document(dcaxis_controller* device) {
    cli::settings_snapshot snapshot;
    std::string failed;
    const dcaxis_result result = cli::read_settings(device, snapshot, &failed);
    if (result != DCAXIS_DONE)
        return {{"ok", false}, {"result", result}, {"words", "reading " + failed + ": " + cli::last_outcome_words(device)}};
    return {{"ok", true}, {"result", 0}, {"document", cli::settings_json(snapshot)}, {"text", cli::settings_text(snapshot)}};
}

// Writes each group of a checked file, reads it back and reports every field
// the controller holds differently from what was sent; the page shows the
// values as the controller holds them.
json apply_document(dcaxis_controller* device, const cli::settings_snapshot& snapshot) {
    json out = {{"ok", true}, {"result", 0}, {"groups", json::object()}};
    if (const std::string note = cli::other_controller_note(device, snapshot); !note.empty()) out["note"] = note;
    for (const cli::group_outcome& outcome : cli::apply_settings(device, snapshot.groups)) {
        const std::string name(outcome.group->name);
        json entry;
        const dcaxis_result result = outcome.write_result != DCAXIS_DONE ? outcome.write_result : outcome.read_result;
        if (result != DCAXIS_DONE) {
            out["ok"] = false;
            out["result"] = result;
            out["groups"][name] = {{"result", result},
                                   {"words", std::string(outcome.write_result != DCAXIS_DONE ? "writing: " : "reading back: ") +
                                                 cli::last_outcome_words(device)}};
            continue;
        }
        const cli::group_values* asked = nullptr;
        for (const cli::group_values& g : snapshot.groups) {
            if (g.group == outcome.group) asked = &g;
        }
        cli::group_values held = *asked;
        json differences = json::object();
        for (const cli::field_difference& d : outcome.differences) {
            differences[d.field] = {{"sent", d.asked}, {"held", d.held}};
            held.values[*outcome.group->field_index(d.field)] = d.held;
        }
        if (!outcome.differences.empty()) out["ok"] = false;
        out["groups"][name] = {{"result", 0}, {"words", "ok"}, {"values", cli::group_json(held)},
                               {"differences", differences}};
    }
    return out;
}

// ---- firmware ---------------------------------------------------------------

// The settings backup before an update, into `file`; empty on success, else
// why not (nothing has been sent then).
std::string back_up_settings(dcaxis_controller* device, std::string& file, dcaxis_result& result) {
    cli::settings_snapshot snapshot;
    std::string failed;
    result = cli::read_settings(device, snapshot, &failed);
    if (result != DCAXIS_DONE)
        return "the settings could not be backed up first (" + failed + ": " + cli::last_outcome_words(device) +
               "); nothing was sent";
    file = cli::backup_file_name(snapshot.serial_number);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << cli::settings_text(snapshot);
    out.close();
    if (!out) return "cannot write the settings backup " + file + "; nothing was sent";
    return {};
}

// `backup`: the settings are saved first (an update may leave the controller
// with its factory settings, and the file puts them back). A controller in
// its boot loader cannot give them; its update goes without (the tool's
// --no-backup).
json update_firmware(dcaxis_controller* device, const std::string& path, const std::string& image, event_hub& hub,
                     bool backup, bool in_boot_loader) {
    const cli::firmware_plan plan = cli::plan_firmware_update(image);
    if (!plan.closed) return {{"ok", false}, {"words", "the image has no closing \"q\" line; nothing was sent"}};
    if (backup && in_boot_loader)
        return {{"ok", false},
                {"words", "the controller is in its boot loader and cannot give its settings for the backup; update "
                          "without the backup; nothing was sent"}};
    std::string file;
    dcaxis_result result = DCAXIS_DONE;
    if (backup) {
        if (const std::string why = back_up_settings(device, file, result); !why.empty()) {
            json refused = {{"ok", false}, {"words", why}};
            if (result != DCAXIS_DONE) refused["result"] = result;
            return refused;
        }
        hub.publish("firmware", json{{"device", path}, {"phase", "backup"}, {"file", file}, {"progress", 0}}.dump());
    } else {
        hub.publish("firmware", json{{"device", path}, {"phase", "writing"}, {"progress", 0}}.dump());
    }

    const double expected = cli::estimated_update_seconds(plan);
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    const auto start = std::chrono::steady_clock::now();
    std::thread ticker([&] {
        std::unique_lock lock(mutex);
        while (!finished.wait_for(lock, std::chrono::milliseconds(100), [&] { return done; })) {
            double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            cli::update_progress progress = cli::progress_after(expected, elapsed, false);
            hub.publish("firmware", json{{"device", path}, {"phase", "writing"}, {"progress", progress.fraction},
                                         {"remaining", progress.remaining}}.dump());
        }
    });
    result = dcaxis_update_firmware(device, image.data(), static_cast<uint32_t>(image.size()), nullptr, nullptr);
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    finished.notify_all();
    ticker.join();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    json answer = reply(device, result);
    if (backup) answer["backup"] = file;
    answer["took"] = "the update took " + cli::minutes_seconds(took) + " (estimated " + cli::minutes_seconds(expected) + ")";
    int32_t present = 0;
    const dcaxis_result asked = result == DCAXIS_LOST ? result : dcaxis_has_firmware(device, &present);
    answer["has_firmware"] = asked == DCAXIS_DONE ? json(present != 0) : json(nullptr);
    if (asked != DCAXIS_DONE) answer["has_firmware_words"] = cli::last_outcome_words(device);
    if (result == DCAXIS_DONE) dcaxis_init(device);  // the new firmware may start not ready
    hub.publish("firmware", json{{"device", path}, {"phase", result == DCAXIS_DONE ? "done" : "failed"},
                                 {"progress", result == DCAXIS_DONE ? 1.0 : 0.0}, {"words", answer["words"]}}.dump());
    return answer;
}

// ---- commands ---------------------------------------------------------------

// ---- the profile -------------------------------------------------------------

// The profile in force for the open controller (or, with none open, the one
// known without it), as the page shows it.
json profile_json(const std::optional<cli::axis_profile>& profile, dcaxis_controller* device) {
    if (!profile) return {{"ok", false}, {"words", "reading the serial number failed: " + cli::last_outcome_words(device)}};
    json fields = json::object();
    for (int m = 0; m < DCAXIS_MEANING_COUNT; ++m) {
        const auto meaning = static_cast<dcaxis_profile_meaning>(m);
        const dcaxis_group_info* group = dcaxis_group_describe(profile->group_of(meaning));
        fields[dcaxis_profile_meaning_name(meaning)] =
            std::string(group->name) + "." + group->fields[profile->value_index(meaning)].name;
    }
    double low = 0, high = 0;
    const bool limited = dcaxis_profile_limits(profile->get(), &low, &high) != 0;
    return {{"ok", profile->faults().empty()},
            {"faults", profile->faults()},
            {"from_file", profile->from_file()},
            {"origin", profile->origin_words()},
            {"source", dcaxis_profile_source(profile->get())},
            {"name", profile->name()},
            {"unit", profile->unit()},
            {"decimals", dcaxis_profile_decimals(profile->get())},
            {"limits", limited ? json::array({low, high}) : json(nullptr)},
            {"fields", fields}};
}

// A move in the profile's unit ("units") or in counts ("value"), refused
// with the profile's reason, and nothing sent, beyond its limits.
json run_move(dcaxis_controller* device, bool relative, const json& body, const std::string& profile_path) {
    const bool in_units = body.contains("units");
    if (in_units ? !body["units"].is_number() : !body.contains("value") || !body["value"].is_number_integer())
        return {{"ok", false}, {"words", in_units ? "a number is needed" : "a whole number is needed"}};
    long long counts = in_units ? 0 : body["value"].get<long long>();
    if (!in_units && (counts < INT32_MIN || counts > INT32_MAX))
        return {{"ok", false}, {"words", std::to_string(counts) + " is outside -2147483648 to 2147483647; a position "
                                                                "does not wrap, and nothing was sent"}};
    const std::optional<cli::axis_profile> profile = cli::profile_for(profile_path, device);
    if (!profile) return profile_json(profile, device);
    if (const std::vector<std::string> faults = profile->faults(); !faults.empty())
        return {{"ok", false}, {"words", faults.front() + "; the profile has faults, and nothing was sent"}};
    const bool limited = dcaxis_profile_limits(profile->get(), nullptr, nullptr) != 0;
    char why[256] = "";
    const auto refused = [&] { return json{{"ok", false}, {"words", std::string(why) + "; nothing was sent"}}; };
    int32_t from = 0;
    if (relative && limited) {
        std::vector<int32_t> status;
        const cli::record_group& record = reading_record("status");
        if (record.read(device, status) != DCAXIS_DONE) return reply(device, dcaxis_last_outcome(device, nullptr));
        const std::size_t index = profile->value_index(DCAXIS_MEANING_POSITION);
        for (std::size_t i = 0; i < record.fields.size(); ++i)
            if (record.fields[i].value_index == index) from = status[i];
    }
    int32_t sent = static_cast<int32_t>(counts), checked = 0;
    if (in_units) {
        const double units = body["units"].get<double>();
        const dcaxis_profile_check check =
            relative ? dcaxis_profile_relative_target(profile->get(), from, units, &sent, nullptr, why, sizeof why)
                     : dcaxis_profile_target(profile->get(), units, &sent, why, sizeof why);
        if (check != DCAXIS_TARGET_OK) return refused();
    } else if (limited) {
        const long long ends = relative ? static_cast<long long>(from) + sent : sent;
        if (ends < INT32_MIN || ends > INT32_MAX ||
            dcaxis_profile_target(profile->get(), profile->units(static_cast<int32_t>(ends)), &checked, why,
                                  sizeof why) != DCAXIS_TARGET_OK) {
            if (!*why) std::snprintf(why, sizeof why, "the move ends at %lld counts, beyond 32 bits", ends);
            return refused();
        }
    }
    json answer = reply(device, relative ? dcaxis_movr(device, sent) : dcaxis_move(device, sent));
    answer["counts"] = sent;
    return answer;
}

json run_command(dcaxis_controller* device, const std::string& name, const json& body,
                 const std::string& profile_path) {
    static const std::pair<const char*, dcaxis_action> simple[] = {
        {"stop", DCAXIS_STOP},           {"zero", DCAXIS_ZERO},         {"home", DCAXIS_HOME},
        {"left", DCAXIS_LEFT},           {"right", DCAXIS_RIGHT},       {"calibrate", DCAXIS_CALIBRATE},
        {"store", DCAXIS_SAVE_SETTINGS}, {"restore", DCAXIS_READ_SETTINGS},
    };
    for (const auto& [command, action] : simple) {
        if (name == command) return reply(device, dcaxis_command(device, action));
    }
    if (name == "move" || name == "movr") return run_move(device, name == "movr", body, profile_path);
    return {{"ok", false}, {"words", "unknown command \"" + name + "\""}};
}

// The controllers discovery finds with probing, with their serial numbers. The
// ports the panel holds cannot be probed (they are locked to the panel) and
// are listed as they stand.
json discover(const std::vector<std::string>& held) {
    json found = json::array();
    for (const std::string& path : held) found.push_back({{"path", path}, {"label", path + " (open now)"}});
    for (const cli::port_entry& entry : cli::list_ports(true)) {
        if (std::find(held.begin(), held.end(), entry.path) != held.end()) continue;
        std::string label = entry.path;
        if (entry.identified)
            label += " (serial " + std::to_string(entry.id.serial_number) + ", firmware " + entry.id.firmware_version() + ")";
        found.push_back({{"path", entry.path}, {"label", label}});
    }
    return found;
}

// Groups as the core's tables give them, for the page to build its forms,
// columns and names from.
json group_table(const std::vector<const cli::record_group*>& groups) {
    json out = json::array();
    for (const cli::record_group* group : groups) {
        json fields = json::array();
        for (const cli::field& f : group->fields) fields.push_back({{"name", f.name}, {"low", f.low}, {"high", f.high}});
        out.push_back({{"name", group->name}, {"summary", group->summary}, {"fields", fields}});
    }
    return out;
}

json settings_table() {
    std::vector<const cli::record_group*> groups;
    for (const cli::record_group& group : cli::settings_groups()) groups.push_back(&group);
    return group_table(groups);
}

// The records each sample carries, in the order a sample names them.
json polled_table() {
    std::vector<const cli::record_group*> groups;
    for (std::string_view name : polled_records) groups.push_back(&reading_record(name));
    return group_table(groups);
}

// The owner a request names with ?device=PATH, or else the only one open;
// or why there is none.
std::variant<std::shared_ptr<device_owner>, json> named_owner(const owner_set& owners, const httplib::Request& req) {
    if (req.has_param("device")) {
        const std::string path = req.get_param_value("device");
        if (std::shared_ptr<device_owner> owner = owners.find(path)) return owner;
        return json{{"ok", false}, {"words", path + " is not open in the panel (add it first)"}};
    }
    std::vector<std::shared_ptr<device_owner>> open = owners.all();
    if (open.size() == 1) return open.front();
    if (open.empty()) return json{{"ok", false}, {"words", "no device is open"}};
    return json{{"ok", false}, {"words", "several controllers are open: name one with ?device=PATH"}};
}

// ---- the server ------------------------------------------------------------

void respond(httplib::Response& res, const json& body, int status = 200) {
    res.status = status;
    // A text that is not UTF-8 (a file's damaged bytes) is replaced, not thrown over.
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

request_view view_of(const httplib::Request& req) {
    return {req.method,
            req.path,
            req.get_header_value("Host"),
            req.get_header_value("Origin"),
            req.get_header_value("Sec-Fetch-Site"),
            req.get_header_value("Cookie"),
            req.get_param_value("token")};
}

// The page the browser is sent to, in a file only the user can read: the
// address with the token never stands on a command line, where every user of
// the machine can read it. Gone when the panel ends.
class browser_page {
public:
    explicit browser_page(const std::string& url) : path_(write_private_file("dcaxis-ui.html", redirect_page(url))) {}
    ~browser_page() {
        if (!path_.empty()) remove_private_file(path_);
    }
    browser_page(const browser_page&) = delete;
    browser_page& operator=(const browser_page&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace

int run(const options& opt, const context& context) {

    // The host's request to end goes to a thread of the panel's own; Ctrl-C
    // comes through the context. Either stops the server cleanly.
    reserve_termination();

    panel_server server;
    server.set_payload_max_length(16 * 1024 * 1024);
    server.set_socket_options([](socket_t socket) {
        httplib::default_socket_options(socket);
        sockets::accept_ipv4_too(socket);
    });
    int port = opt.port == 0 ? server.bind_to_any_port(opt.listen) : (server.bind_to_port(opt.listen, opt.port) ? opt.port : -1);
    if (port < 0) {
        context.say("dcaxis ui: cannot listen on " + opt.listen + ":" + std::to_string(opt.port));
        return cli::exit_failed;
    }
    // A browser elsewhere names the machine or one of its addresses (0.0.0.0
    // reaches nothing); those are asked for only beyond loopback, where they
    // are needed, as the resolver may take its time.
    const bool beyond = listens_beyond_loopback(opt.listen);
    const reach reach = reach_of(opt.listen, port, beyond ? machine_names() : std::vector<std::string>{},
                                 beyond ? machine_addresses() : std::vector<std::string>{});
    gatekeeper gate(gatekeeper::random_token(), reach.hosts);

    event_hub hub;
    owner_set owners(hub, opt.rate);
    for (const std::string& device : opt.devices) owners.add(device);

    server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
        std::string why = gate.refuse(view_of(req));
        if (why.empty()) return httplib::Server::HandlerResponse::Unhandled;
        respond(res, {{"ok", false}, {"words", "refused: " + why}}, 403);
        panel_server::close_after_response(res);
        return httplib::Server::HandlerResponse::Handled;
    });

    server.Get("/", [&](const httplib::Request& req, httplib::Response& res) {
        if (req.has_param("token")) {
            // The token moves from the address into a cookie that scripts
            // cannot read and other sites cannot send.
            res.set_header("Set-Cookie", "dcaxis_token=" + gate.token() + "; Path=/; HttpOnly; SameSite=Strict");
            // Sent on from the page that opens the browser, a file, the
            // request is cross-site, and so would be a redirect's next one,
            // which the browser sends without that cookie: a step of the
            // page's own makes the next request same-origin.
            if (gatekeeper::cross_site(view_of(req))) {
                res.set_header("Cache-Control", "no-store");
                res.set_content(redirect_page("/"), "text/html; charset=utf-8");
            } else {
                res.set_redirect("/", 303);
            }
            return;
        }
        const asset* page = find_asset("/index.html");
        res.set_content(reinterpret_cast<const char*>(page->data), page->size, page->mime);
    });
    server.Get(R"(/(app\.js|style\.css|uPlot\.iife\.min\.js|uPlot\.min\.css))",
               [&](const httplib::Request& req, httplib::Response& res) {
                   const asset* file = find_asset(req.path.c_str());
                   res.set_content(reinterpret_cast<const char*>(file->data), file->size, file->mime);
               });
    server.Get("/api/info", [&](const httplib::Request&, httplib::Response& res) {
        respond(res, {{"version", DCAXIS_VERSION_STRING}, {"groups", settings_table()}, {"readings", polled_table()},
                      {"rate", owners.rate()}});
    });
    server.Get("/api/events", [&](const httplib::Request&, httplib::Response& res) {
        std::shared_ptr<void> place = server.take_event_stream();
        if (!place) {
            return respond(res, {{"ok", false}, {"words", "too many event streams are open (close some tabs)"}}, 503);
        }
        auto cursor = std::make_shared<uint64_t>(0);
        auto first = std::make_shared<bool>(true);
        res.set_header("Cache-Control", "no-store");
        res.set_chunked_content_provider("text/event-stream", [&hub, cursor, first, place](size_t, httplib::DataSink& sink) {
            if (*first) {
                *first = false;
                std::string hello = "retry: 1000\n" + hub.snapshot(*cursor);
                return sink.write(hello.data(), hello.size());
            }
            if (hub.closed()) {
                sink.done();
                return true;
            }
            std::string events = hub.next(*cursor, 1000);
            if (events.empty()) events = ": idle\n\n";  // finds a tab that has gone
            return sink.write(events.data(), events.size());
        });
    });

    // Commands: POST only, a JSON body, answered once the controller has.
    auto post = [&](const char* path, std::function<json(const json&, const httplib::Request&)> handler) {
        server.Post(path, [handler](const httplib::Request& req, httplib::Response& res) {
            json body = json::object();
            if (!req.body.empty()) {
                body = json::parse(req.body, nullptr, false);
                if (body.is_discarded()) return respond(res, {{"ok", false}, {"words", "the body is not JSON"}}, 400);
                if (!body.is_object()) return respond(res, {{"ok", false}, {"words", "the body is not a JSON object"}}, 400);
            }
            json answer = handler(body, req);
            respond(res, answer, answer.value("ok", false) || answer.contains("result") ? 200 : 400);
        });
    };
    // The handler with the owner the request names, or the answer why none.
    auto with_owner = [&](const httplib::Request& req, const std::function<json(device_owner&)>& handler) {
        auto named = named_owner(owners, req);
        if (json* why = std::get_if<json>(&named)) return *why;
        return handler(*std::get<std::shared_ptr<device_owner>>(named));
    };
    post("/api/command", [&](const json& body, const httplib::Request& req) {
        if (!body.contains("name") || !body["name"].is_string()) return json{{"ok", false}, {"words", "a command name is needed"}};
        const std::string name = body["name"].get<std::string>();
        return with_owner(req, [&](device_owner& owner) {
            // STOP does not queue: it cuts in ahead of every command and poll.
            if (name == "stop") return owner.stop();
            return owner.run([&](dcaxis_controller* dev) {
                return !dev ? no_device() : run_command(dev, name, body, context.profile_path);
            });
        });
    });
    // The profile of the controller the request names: the page's names, units
    // and limits; its samples carry the position in the unit from then on.
    server.Get("/api/profile", [&](const httplib::Request& req, httplib::Response& res) {
        json answer = with_owner(req, [&](device_owner& owner) {
            return owner.run([&](dcaxis_controller* dev) {
                std::optional<cli::axis_profile> profile =
                    dev ? cli::profile_for(context.profile_path, dev) : cli::profile_before_open(context.profile_path);
                if (!profile) return dev ? profile_json(profile, dev) : json{{"ok", false}, {"words", "no device is open"}};
                json shown = profile_json(profile, dev);
                if (dev && profile->faults().empty()) owner.adopt_profile(std::move(profile));
                return shown;
            });
        });
        respond(res, answer);
    });
    post("/api/stop-all", [&](const json&, const httplib::Request&) { return owners.stop_all(); });
    post("/api/rate", [&](const json& body, const httplib::Request&) {
        if (!body.contains("rate") || !body["rate"].is_number_integer()) return json{{"ok", false}, {"words", "rate 1-100 expected"}};
        owners.set_rate(body["rate"].get<int>());
        return json{{"ok", true}, {"rate", owners.rate()}};
    });
    post("/api/discover", [&](const json&, const httplib::Request&) {
        std::vector<std::string> held;
        for (const auto& owner : owners.all()) held.push_back(owner->path());
        return json{{"ok", true}, {"devices", discover(held)}};
    });
    post("/api/add", [&](const json& body, const httplib::Request&) {
        if (!body.contains("path") || !body["path"].is_string() || body["path"].get<std::string>().empty())
            return json{{"ok", false}, {"words", "a path expected"}};
        const std::string path = body["path"].get<std::string>();
        owners.add(path);
        return json{{"ok", true}, {"device", path}};
    });
    post("/api/remove", [&](const json&, const httplib::Request& req) {
        return with_owner(req, [&](device_owner& owner) {
            const std::string path = owner.path();
            owners.remove(path);
            return json{{"ok", true}, {"device", path}};
        });
    });
    post("/api/settings/read", [&](const json&, const httplib::Request& req) {
        return with_owner(req, [&](device_owner& owner) {
            return owner.run([&](dcaxis_controller* dev) { return !dev ? no_device() : read_document(dev); });
        });
    });
    // The body is a settings file as it stands, so its errors come with line numbers.
    server.Post("/api/settings/apply", [&](const httplib::Request& req, httplib::Response& res) {
        auto parsed = cli::parse_settings(req.body);
        if (const cli::file_error* error = std::get_if<cli::file_error>(&parsed))
            return respond(res, {{"ok", false}, {"words", "settings file: " + error->text() + "; nothing was sent"}}, 400);
        const cli::settings_snapshot& snapshot = std::get<cli::settings_snapshot>(parsed);
        if (const auto beyond = cli::first_value_beyond_its_field(req.body, snapshot))
            return respond(res, {{"ok", false}, {"words", "settings file: " + *beyond + "; nothing was sent"}});
        respond(res, with_owner(req, [&](device_owner& owner) {
            return owner.run([&](dcaxis_controller* dev) { return !dev ? no_device() : apply_document(dev, snapshot); });
        }));
    });
    server.Post("/api/firmware", [&](const httplib::Request& req, httplib::Response& res) {
        if (req.body.empty()) return respond(res, {{"ok", false}, {"words", "an image is needed"}}, 400);
        const bool backup = req.get_param_value("backup") != "no";
        respond(res, with_owner(req, [&](device_owner& owner) {
            return owner.run([&](dcaxis_controller* dev) {
                return !dev ? no_device()
                            : update_firmware(dev, owner.path(), req.body, hub, backup, owner.in_boot_loader());
            }, job_kind::update);
        }));
    });
    // A GET never runs a command: the API's paths answer GET with 405.
    server.Get(R"(/api/(command|stop-all|rate|discover|add|remove|settings/.*|firmware))", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Allow", "POST");
        respond(res, {{"ok", false}, {"words", "commands are POST requests"}}, 405);
    });

    std::atomic<bool> finished{false};
    std::thread stopper([&] {
        while (!finished && !context.interrupted() && !termination_requested()) {
        }
        hub.close();
        // A stop that comes before the server's loop runs (Ctrl-C while the
        // browser is being opened, which blocks on Windows) is lost on the
        // server, so it is said again until the loop has ended.
        while (!finished) {
            server.stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });

    const std::string after_host = ":" + std::to_string(port) + "/?token=" + gate.token();
    // Written before the address is printed: whoever reads that finds the page.
    std::optional<browser_page> page;
    if (opt.open_browser) page.emplace("http://" + reach.local_host + after_host);
    std::printf("dcaxis ui: http://%s%s\n", reach.printed_host.c_str(), after_host.c_str());
    for (const std::string& host : reach.other_hosts)
        std::printf("dcaxis ui: or http://%s%s\n", host.c_str(), after_host.c_str());
    if (opt.devices.empty()) std::printf("dcaxis ui: device none (choose one in the panel)\n");
    for (const std::string& device : opt.devices) std::printf("dcaxis ui: device %s\n", device.c_str());
    std::fflush(stdout);
    if (reach.beyond_loopback) {
        context.say("dcaxis ui: warning: listening on " + opt.listen + ": anyone who reaches port " + std::to_string(port) +
                    " and has the token drives the motor. An SSH tunnel is the safer way: on the other machine, ssh -L " +
                    std::to_string(port) + ":127.0.0.1:" + std::to_string(port) + " " + reach.printed_host + " dcaxis ui --port " +
                    std::to_string(port) + " --no-browser, then open the address it prints there");
    }
    if (page) {
        if (!page->path().empty()) open_in_browser(page->path());
        else context.say("dcaxis ui: cannot write the page that opens the browser; open the address above");
    }

    server.listen_after_bind();
    finished = true;
    stopper.join();
    return 0;
}

}  // namespace dcaxis::ui
