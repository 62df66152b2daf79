/*
 * Keeps the non-volatile stores of several controllers in one JSON file, each under its index. The
 * file is read and checked once, at construction; from then on the document is held in memory as
 * text, which loading and saving parse afresh under a mutex. A save replaces one controller's
 * section, leaves the rest of the document as it was and rewrites the whole file. Loading is
 * lenient within a section: many missing or unusable fields fall back to a default or to empty.
 */
#include "sim/store_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

namespace dcaxis::sim {
namespace {

using json = nlohmann::json;

// Anything but a string of good hex becomes empty bytes instead of an error.
bytes bytes_of(const json& value) {
    if (!value.is_string()) return {};
    bool good = false;
    bytes out = from_hex(value.get<std::string>(), &good);
    return good ? out : bytes{};
}

json section_of(const nonvolatile_store& store) {
    // Made an object explicitly, since an empty default value would be written as null instead of
    // {}.
    json settings = json::object();
    for (const auto& [code, payload] : store.settings) settings[code] = to_hex(payload);
    json sections = json::array();
    for (const firmware_section& section : store.firmware)
        sections.push_back({{"address", section.address}, {"data", to_hex(section.data)}});
    return {
        {"serial_number", store.serial_number},
        {"serial_setting", to_hex(store.serial_setting)},
        {"settings", settings},
        {"firmware", {{"present", store.has_firmware}, {"sections", sections}}},
        {"key", store.key ? json(*store.key) : json(nullptr)},
    };
}

// The store passed in supplies the defaults, and only fields found in the section replace them.
// Settings are merged code by code, so a code missing from the file keeps its default.
nonvolatile_store store_of(const json& section, nonvolatile_store store) {
    if (auto serial = section.find("serial_number"); serial != section.end() && serial->is_number_unsigned())
        store.serial_number = serial->get<uint32_t>();
    if (auto setting = section.find("serial_setting"); setting != section.end()) store.serial_setting = bytes_of(*setting);
    if (auto settings = section.find("settings"); settings != section.end() && settings->is_object())
        for (const auto& [code, payload] : settings->items()) store.settings[code] = bytes_of(payload);
    if (auto firmware = section.find("firmware"); firmware != section.end() && firmware->is_object()) {
        store.has_firmware = firmware->value("present", false);
        // Unlike the settings, the firmware is replaced as a whole. Sections without an unsigned
        // address are skipped, and one without data gets empty bytes.
        store.firmware.clear();
        if (auto sections = firmware->find("sections"); sections != firmware->end() && sections->is_array())
            for (const json& s : *sections)
                if (s.is_object() && s.contains("address") && s["address"].is_number_unsigned())
                    store.firmware.push_back({s["address"].get<uint32_t>(), bytes_of(s.value("data", json()))});
    }
    // A null key clears the default key, while a missing one leaves it in place.
    if (auto key = section.find("key"); key != section.end())
        store.key = key->is_number_unsigned() ? std::optional<uint32_t>(key->get<uint32_t>()) : std::nullopt;
    return store;
}

}  // namespace

store_file::store_file(std::string path) : path_(std::move(path)) {
    std::ifstream in(path_);
    if (!in) {
        // A file that does not exist is a first start with no controllers; nothing is written
        // until the first save. Other failures must throw, or a later save could overwrite a store
        // that was merely unreadable.
        if (errno != ENOENT) throw std::runtime_error("cannot read the store " + path_ + ": " + std::strerror(errno));
        document_ = json{{"controllers", json::object()}}.dump();
        return;
    }
    std::stringstream text;
    text << in.rdbuf();
    // The last argument turns exceptions off: bad JSON gives a discarded value, which the check
    // below rejects.
    const json document = json::parse(text.str(), nullptr, false);
    if (document.is_discarded() || !document.is_object() || !document.contains("controllers") ||
        !document["controllers"].is_object())
        throw std::runtime_error("the store " + path_ + " is no dcaxis-sim store (no \"controllers\" object)");
    document_ = document.dump();
}

std::optional<nonvolatile_store> store_file::load(int index) const {
    std::lock_guard guard(mutex_);
    const json document = json::parse(document_);
    // Indexing a const document needs the key to exist, which the constructor has made certain.
    const json& controllers = document["controllers"];
    const auto section = controllers.find(std::to_string(index));
    if (section == controllers.end() || !section->is_object()) return std::nullopt;
    // A fresh controller model supplies the defaults.
    return store_of(*section, controller_model().store());
}

bool store_file::save(int index, const nonvolatile_store& store, std::string& error) {
    std::lock_guard guard(mutex_);
    json document = json::parse(document_);
    document["controllers"][std::to_string(index)] = section_of(store);
    const std::string text = document.dump(2) + "\n";
    // Written beside the real file and then renamed over it, so a write that fails halfway leaves
    // the old store intact. The mutex keeps two saves from sharing this name.
    const std::string temporary = path_ + ".tmp";
    std::FILE* out = std::fopen(temporary.c_str(), "w");
    const bool written = out && std::fwrite(text.data(), 1, text.size(), out) == text.size();
    // Closing flushes the buffered text, so a full disk may show only here. The file is closed
    // even after a short write.
    const bool closed = out && std::fclose(out) == 0;
    if (!written || !closed || std::rename(temporary.c_str(), path_.c_str()) != 0) {
        error = "cannot write the store " + path_ + ": " + std::strerror(errno);
        std::remove(temporary.c_str());
        return false;
    }
    // Only after the rename, so that a failed save leaves the copy in memory as it was.
    document_ = document.dump();
    return true;
}

}  // namespace dcaxis::sim
