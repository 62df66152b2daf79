// The panel's HTTP server: the embedded page, one event stream per tab, and a
// POST interface whose every command goes through the port's one owner.
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <dcaxis.h>

#include "cli/ui/assets.h"
#include "cli/ui/device_owner.h"
#include "cli/ui/groups.h"
#include "cli/ui/security.h"
#include "cli/ui/ui.h"

extern char** environ;

namespace dcaxis::ui {
namespace {

using json = nlohmann::json;

json reply(int32_t result) { return {{"ok", result == DCAXIS_OK}, {"result", result}, {"words", result_words(result)}}; }

json no_device() { return {{"ok", false}, {"result", DCAXIS_NO_DEVICE}, {"words", "no device is open"}}; }

// ---- settings -------------------------------------------------------------

json read_all_settings(int32_t device, json& failures) {
    json groups = json::object();
    for (const settings_group& group : settings_groups()) {
        std::vector<int32_t> values;
        int32_t result = group.read(device, values);
        if (result != DCAXIS_OK) {
            failures[group.name] = result_words(result);
            if (result == DCAXIS_DEVICE_LOST) break;
            continue;
        }
        json fields = json::object();
        for (std::size_t i = 0; i < group.fields.size(); ++i) fields[group.fields[i]] = values[i];
        groups[group.name] = fields;
    }
    return groups;
}

// The settings file: the groups by name, each its fields by name.
json settings_document(const json& groups, const std::string& device) {
    return {{"format", "dcaxis-settings"}, {"version", 1}, {"device", device}, {"groups", groups}};
}

// Checks a settings document before anything is sent: known groups, known
// fields, integers that fit 32 bits. Returns the reason it is refused.
std::string validate_settings(const json& document) {
    if (!document.is_object() || !document.contains("groups") || !document["groups"].is_object())
        return "a settings document has an object \"groups\"";
    for (const auto& [name, fields] : document["groups"].items()) {
        const settings_group* group = find_group(name);
        if (!group) return "unknown settings group \"" + name + "\"";
        if (!fields.is_object()) return "group \"" + name + "\" is not an object of fields";
        for (const auto& [field, value] : fields.items()) {
            if (std::find(group->fields.begin(), group->fields.end(), field) == group->fields.end())
                return "unknown field \"" + field + "\" in group \"" + name + "\"";
            if (!value.is_number_integer()) return name + "." + field + " is not an integer";
            long long v = value.get<long long>();
            if (v < INT32_MIN || v > UINT32_MAX) return name + "." + field + " does not fit 32 bits";
        }
    }
    return {};
}

// Writes each group, reads it back and reports every field the controller
// holds differently from what was sent. Fields the document leaves out keep
// the controller's current value.
json apply_settings(int32_t device, const json& document) {
    json out = {{"ok", true}, {"groups", json::object()}};
    for (const auto& [name, fields] : document["groups"].items()) {
        const settings_group& group = *find_group(name);
        json entry;
        std::vector<int32_t> values;
        int32_t result = group.read(device, values);
        if (result != DCAXIS_OK) {
            out["ok"] = false;
            out["groups"][name] = {{"result", result}, {"words", "reading before writing: " + result_words(result)}};
            if (result == DCAXIS_DEVICE_LOST) return out;
            continue;
        }
        for (std::size_t i = 0; i < group.fields.size(); ++i) {
            if (fields.contains(group.fields[i]))
                values[i] = static_cast<int32_t>(static_cast<uint32_t>(fields[group.fields[i]].get<long long>()));
        }
        result = group.write(device, values);
        if (result != DCAXIS_OK) {
            out["ok"] = false;
            out["groups"][name] = {{"result", result}, {"words", "writing: " + result_words(result)}};
            if (result == DCAXIS_DEVICE_LOST) return out;
            continue;
        }
        std::vector<int32_t> held;
        result = group.read(device, held);
        if (result != DCAXIS_OK) {
            out["ok"] = false;
            out["groups"][name] = {{"result", result}, {"words", "reading back: " + result_words(result)}};
            if (result == DCAXIS_DEVICE_LOST) return out;
            continue;
        }
        json read_back = json::object();
        json differences = json::object();
        for (std::size_t i = 0; i < group.fields.size(); ++i) {
            read_back[group.fields[i]] = held[i];
            if (fields.contains(group.fields[i]) && fields[group.fields[i]].get<long long>() != held[i])
                differences[group.fields[i]] = {{"sent", fields[group.fields[i]]}, {"held", held[i]}};
        }
        out["groups"][name] = {{"result", 0}, {"words", "done"}, {"values", read_back}, {"differences", differences}};
    }
    return out;
}

// ---- firmware ---------------------------------------------------------------

// How long the boot loader will take: each section line costs its 500 ms wait,
// every line one exchange of its own bytes at 115200 baud (11 bits a byte
// with two stop bits) and the controller's turn-around.
double firmware_seconds(const std::string& image) {
    double seconds = 0.1;
    std::size_t start = 0;
    while (start < image.size()) {
        std::size_t end = image.find_first_of("\r\n", start);
        if (end == std::string::npos) end = image.size();
        std::size_t length = end - start;
        if (length > 0) {
            if (image[start] == '@') seconds += 0.5;
            seconds += (length + 12) * 11.0 / 115200.0 + 0.002;
            if (image[start] == 'q') break;
        }
        start = end + 1;
    }
    return seconds;
}

std::string backup_file_name() {
    std::time_t now = std::time(nullptr);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", std::localtime(&now));
    return std::string("dcaxis-settings-backup-") + stamp + ".json";
}

json update_firmware(int32_t device, const std::string& image, const std::string& path, event_hub& hub) {
    json failures = json::object();
    json backup = settings_document(read_all_settings(device, failures), path);
    if (!failures.empty()) {
        return {{"ok", false}, {"result", DCAXIS_FAILED}, {"words", "the settings could not be backed up first"},
                {"failures", failures}};
    }
    const std::string file = backup_file_name();
    std::ofstream(file) << backup.dump(2) << "\n";
    hub.publish("firmware", json{{"phase", "backup"}, {"file", file}, {"progress", 0}}.dump());

    const double expected = firmware_seconds(image);
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::thread ticker([&] {
        const auto start = std::chrono::steady_clock::now();
        std::unique_lock lock(mutex);
        while (!finished.wait_for(lock, std::chrono::milliseconds(100), [&] { return done; })) {
            double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            double progress = std::min(0.99, elapsed / expected);  // 100 % only once the boot loader says so
            hub.publish("firmware", json{{"phase", "writing"}, {"progress", progress}}.dump());
        }
    });
    int32_t result = command_update_firmware(device, image.data(), static_cast<int32_t>(image.size()));
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    finished.notify_all();
    ticker.join();

    json out = reply(result);
    out["backup"] = file;
    out["settings"] = backup;
    uint8_t present = 0;
    int32_t asked = has_firmware(device, &present);
    out["has_firmware"] = asked == DCAXIS_OK ? json(present != 0) : json(nullptr);
    if (asked != DCAXIS_OK) out["has_firmware_words"] = result_words(asked);
    if (result == DCAXIS_OK) init_device(device);  // the new firmware starts not ready
    hub.publish("firmware", json{{"phase", result == DCAXIS_OK ? "done" : "failed"}, {"progress", result == DCAXIS_OK ? 1.0 : 0.0},
                                 {"words", out["words"]}}.dump());
    return out;
}

// ---- commands ---------------------------------------------------------------

json run_command(int32_t device, const std::string& name, const json& body) {
    static const std::pair<const char*, int32_t (*)(int32_t)> simple[] = {
        {"stop", command_stop},           {"zero", command_zero},         {"home", command_home},
        {"left", command_left},           {"right", command_right},       {"calibrate", command_calibrate},
        {"store", command_save_settings}, {"restore", command_read_settings},
    };
    for (const auto& [command, function] : simple) {
        if (name == command) return reply(function(device));
    }
    if (name == "move" || name == "movr") {
        if (!body.contains("value") || !body["value"].is_number_integer()) return {{"ok", false}, {"words", "a whole number is needed"}};
        long long value = body["value"].get<long long>();
        if (value < INT32_MIN || value > INT32_MAX) return {{"ok", false}, {"words", "the number does not fit 32 bits"}};
        int32_t v = static_cast<int32_t>(value);
        return reply(name == "move" ? command_move(device, v) : command_movr(device, v));
    }
    return {{"ok", false}, {"words", "unknown command \"" + name + "\""}};
}

json discover() {
    int32_t count = 0;
    char** list = nullptr;
    json paths = json::array();
    if (enumerate_devices(&count, &list, 1) == DCAXIS_OK) {
        for (int32_t i = 0; i < count; ++i) paths.push_back(list[i]);
        free_enumerate_devices(count, list);
    }
    return paths;
}

json group_table() {
    json groups = json::array();
    for (const settings_group& group : settings_groups()) groups.push_back({{"name", group.name}, {"fields", group.fields}});
    return groups;
}

// ---- the server ------------------------------------------------------------

void open_in_browser(const std::string& url) {
    // xdg-open picks the user's browser; without a desktop it fails and the
    // printed address is all there is.
    pid_t child = 0;
    const char* argv[] = {"xdg-open", url.c_str(), nullptr};
    if (posix_spawnp(&child, "xdg-open", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return;
    std::thread([child] { waitpid(child, nullptr, 0); }).detach();
}

void respond(httplib::Response& res, const json& body, int status = 200) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

}  // namespace

int run(const options& opt) {
    std::string device = opt.device;
    if (device.empty()) {
        json found = discover();
        if (!found.empty()) device = found[0];
    }

    // SIGINT and SIGTERM go to one thread that stops the server cleanly; the
    // mask is inherited by every thread started after this point.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    httplib::Server server;
    server.new_task_queue = [] { return new httplib::ThreadPool(32); };
    server.set_payload_max_length(16 * 1024 * 1024);
    int port = opt.port == 0 ? server.bind_to_any_port(opt.listen) : (server.bind_to_port(opt.listen, opt.port) ? opt.port : -1);
    if (port < 0) {
        std::fprintf(stderr, "dcaxis ui: cannot listen on %s:%d\n", opt.listen.c_str(), opt.port);
        return 2;
    }
    const std::string authority = (opt.listen.find(':') != std::string::npos ? "[" + opt.listen + "]" : opt.listen) + ":" + std::to_string(port);
    std::set<std::string> hosts = {authority, "127.0.0.1:" + std::to_string(port), "localhost:" + std::to_string(port)};
    gatekeeper gate(gatekeeper::random_token(), hosts);

    event_hub hub;
    device_owner owner(hub, device, opt.rate);

    server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
        request_view view{req.method,
                          req.path,
                          req.get_header_value("Host"),
                          req.get_header_value("Origin"),
                          req.get_header_value("Sec-Fetch-Site"),
                          req.get_header_value("Cookie"),
                          req.get_param_value("token")};
        std::string why = gate.refuse(view);
        if (why.empty()) return httplib::Server::HandlerResponse::Unhandled;
        respond(res, {{"ok", false}, {"words", "refused: " + why}}, 403);
        return httplib::Server::HandlerResponse::Handled;
    });

    server.Get("/", [&](const httplib::Request& req, httplib::Response& res) {
        if (req.has_param("token")) {
            // The token moves from the address into a cookie that scripts
            // cannot read and other sites cannot send.
            res.set_header("Set-Cookie", "dcaxis_token=" + gate.token() + "; Path=/; HttpOnly; SameSite=Strict");
            res.set_redirect("/", 303);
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
        respond(res, {{"version", DCAXIS_VERSION_STRING}, {"groups", group_table()}, {"rate", owner.rate()}});
    });
    server.Get("/api/events", [&](const httplib::Request&, httplib::Response& res) {
        auto cursor = std::make_shared<uint64_t>(hub.newest());
        auto first = std::make_shared<bool>(true);
        res.set_header("Cache-Control", "no-store");
        res.set_chunked_content_provider("text/event-stream", [&hub, cursor, first](size_t, httplib::DataSink& sink) {
            if (*first) {
                *first = false;
                std::string hello = "retry: 1000\nevent: state\ndata: " + hub.last_state() + "\n\n";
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
    auto post = [&](const char* path, std::function<json(const json&)> handler) {
        server.Post(path, [handler](const httplib::Request& req, httplib::Response& res) {
            json body = json::object();
            if (!req.body.empty()) {
                body = json::parse(req.body, nullptr, false);
                if (body.is_discarded()) return respond(res, {{"ok", false}, {"words", "the body is not JSON"}}, 400);
            }
            json answer = handler(body);
            respond(res, answer, answer.value("ok", false) || answer.contains("result") ? 200 : 400);
        });
    };
    post("/api/command", [&](const json& body) {
        std::string name = body.value("name", "");
        return owner.run([&](int32_t dev) { return dev < 0 ? no_device() : run_command(dev, name, body); });
    });
    post("/api/rate", [&](const json& body) {
        if (!body.contains("rate") || !body["rate"].is_number_integer()) return json{{"ok", false}, {"words", "rate 1-100 expected"}};
        owner.set_rate(body["rate"].get<int>());
        return json{{"ok", true}, {"rate", owner.rate()}};
    });
    post("/api/discover", [&](const json&) {
        return owner.run([](int32_t) { return json{{"ok", true}, {"devices", discover()}}; });
    });
    post("/api/select", [&](const json& body) {
        if (!body.contains("path") || !body["path"].is_string()) return json{{"ok", false}, {"words", "a path expected"}};
        owner.select(body["path"].get<std::string>());
        return json{{"ok", true}};
    });
    post("/api/settings/read", [&](const json&) {
        return owner.run([&](int32_t dev) {
            if (dev < 0) return no_device();
            json failures = json::object();
            json groups = read_all_settings(dev, failures);
            return json{{"ok", failures.empty()}, {"document", settings_document(groups, owner.path())}, {"failures", failures}};
        });
    });
    post("/api/settings/apply", [&](const json& body) {
        std::string why = validate_settings(body);
        if (!why.empty()) return json{{"ok", false}, {"words", why}};
        return owner.run([&](int32_t dev) { return dev < 0 ? no_device() : apply_settings(dev, body); });
    });
    server.Post("/api/firmware", [&](const httplib::Request& req, httplib::Response& res) {
        if (req.body.empty()) return respond(res, {{"ok", false}, {"words", "an image is needed"}}, 400);
        json answer = owner.run([&](int32_t dev) { return dev < 0 ? no_device() : update_firmware(dev, req.body, owner.path(), hub); });
        respond(res, answer);
    });
    // A GET never runs a command: the API's paths answer GET with 405.
    server.Get(R"(/api/(command|rate|discover|select|settings/.*|firmware))", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Allow", "POST");
        respond(res, {{"ok", false}, {"words", "commands are POST requests"}}, 405);
    });

    std::thread stopper([&] {
        int signal = 0;
        sigwait(&signals, &signal);
        hub.close();
        server.stop();
    });

    const std::string url = "http://" + authority + "/?token=" + gate.token();
    std::printf("dcaxis ui: %s\n", url.c_str());
    std::printf("dcaxis ui: device %s\n", device.empty() ? "none (choose one in the panel)" : device.c_str());
    std::fflush(stdout);
    if (opt.open_browser) open_in_browser(url);

    server.listen_after_bind();
    // The server stopped on a signal; the stopper has returned, or is still
    // waiting when listening failed: wake it.
    if (stopper.joinable()) {
        pthread_kill(stopper.native_handle(), SIGTERM);
        stopper.join();
    }
    return 0;
}

}  // namespace dcaxis::ui
