#pragma once
// A directory of JSON documents, one file per resource: <root>/<collection>/<resource>.json.
// Writes replace a file whole by a rename, so a reader without the lock sees the old or the new
// document, never a mixture. Read-change-write sequences on one collection run one at a time.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/file_util.h"
#include "util/result.h"

namespace lokmar::store {

using Json = nlohmann::ordered_json;

struct ReadStatus {
    enum Kind { Ok, NotFound, Unreadable, Malformed } kind = Ok;
    std::string error;  // empty when Ok

    bool ok() const { return kind == Ok; }
};

class DocumentStore {
public:
    // Gets the stored value (null when there is none) and returns the value to write, or nullopt
    // to write nothing.
    using Change = std::function<std::optional<Json>(const Json& current)>;
    // Decodes a stored value for the caller: "" when usable, else why not. An unusable value is
    // treated like a file that does not parse.
    using Decode = std::function<Error(const Json& stored)>;

    // Cleans the path and creates the directory with its parents when missing. The store is usable
    // even when that fails: writes create what they need.
    explicit DocumentStore(std::string root);
    DocumentStore(const DocumentStore&) = delete;
    DocumentStore& operator=(const DocumentStore&) = delete;

    const std::string& Root() const { return root_; }
    // Why the directory could not be created, empty when it was (or was there).
    const Error& OpenError() const { return openError_; }
    // <root>/<collection>/<resource>.json
    std::string PathOf(const std::string& collection, const std::string& resource) const;

    // Writes the value tab-indented, without a final line break, to an owner-only temporary file
    // and renames it over the resource's file, under the collection's lock; `durability` says
    // whether the file and the directory are also flushed to the device. Returns an error text,
    // empty on success.
    [[nodiscard]] Error Write(const std::string& collection, const std::string& resource, const Json& value,
                              Durability durability = Durability::kDurable);

    // Write, for a caller that lays out the text itself (in the form Write gives).
    [[nodiscard]] Error WriteText(const std::string& collection, const std::string& resource,
                                  std::string_view text, Durability durability = Durability::kDurable);

    // Reads and parses the resource's file without the lock. The ordered form keeps the members in
    // the order the file holds them.
    [[nodiscard]] ReadStatus Read(const std::string& collection, const std::string& resource, Json* out) const;
    [[nodiscard]] ReadStatus Read(const std::string& collection, const std::string& resource, nlohmann::json* out) const;

    // Read, `change`, write, all under the collection's lock, so that concurrent sequences never
    // lose each other's changes. Read problems are logged and never cost stored data:
    //  - no file: `change` gets null;
    //  - a file that does not parse (or that `decode` refuses) is renamed to
    //    "<file>.corrupt-<UTC time>" and `change` gets null;
    //  - a file that exists but cannot be read (or moved aside) is never overwritten: `change`
    //    still runs, with null, but its value is not written.
    // Returns an error text when the value was not written, empty otherwise.
    [[nodiscard]] Error Update(const std::string& collection, const std::string& resource, const Change& change,
                               const Decode& decode = nullptr, Durability durability = Durability::kDurable);

private:
    std::mutex& CollectionLock(const std::string& collection);
    [[nodiscard]] Error WriteLocked(const std::string& collection, const std::string& resource, const Json& value,
                                    Durability durability);
    [[nodiscard]] Error WriteTextLocked(const std::string& collection, const std::string& resource, std::string_view text,
                                        Durability durability);

    std::string root_;
    Error openError_;
    std::mutex table_mu_;
    std::map<std::string, std::mutex, std::less<>> locks_;
};

}  // namespace lokmar::store
