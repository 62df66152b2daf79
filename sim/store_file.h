// The controllers' non-volatile store in a file (dcaxis-sim --store FILE):
// one JSON file with a section per controller, so that a restart keeps what
// was saved. Controller N's section is "controllers"."N":
//
//   { "controllers": { "0": {
//       "serial_number": 20261222,
//       "serial_setting": "00 00 00 00 00 00 00 00",
//       "settings": { "gmov": "D0 07 00 00 00 00", ... },   raw payloads by GET code
//       "firmware": { "present": true,
//                     "sections": [ { "address": 4096, "data": "01 02" } ] },
//       "key": 305419896 or null } } }
//
// A section or value that is missing (or of the wrong length) keeps the
// controller's factory value. The file is rewritten whole, through a
// temporary file renamed over it, whenever a controller's store changes.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "sim/controller_model.h"

namespace dcaxis::sim {

class store_file {
public:
    // Reads `path` if it exists; throws std::runtime_error if it cannot be
    // read or is no store.
    explicit store_file(std::string path);

    // Controller `index`'s store, or none when the file has no section for it.
    std::optional<nonvolatile_store> load(int index) const;
    // Writes controller `index`'s section; false (with `error` set) on failure.
    bool save(int index, const nonvolatile_store& store, std::string& error);

private:
    std::string path_;
    mutable std::mutex mutex_;
    std::string document_;  // the file's JSON text as last read or written
};

}  // namespace dcaxis::sim
