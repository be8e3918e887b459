#include "store/document_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/file_util.h"
#include "base/log.h"
#include "store/records.h"
#include "util/json_limits.h"
#include "util/json_write.h"
#include "util/time_format.h"

namespace lokmar::store {
namespace {

constexpr char kMissingCollection[] = "Missing collection - no place to save record!";
constexpr char kMissingResource[] = "Missing resource - unable to save record (no name)!";

std::string SysError(const char* op, const std::string& path, int err) {
    return std::string(op) + " " + path + ": " + std::strerror(err);
}

// The largest file read for a resource. The identity record is a few hundred bytes. The request
// list at its bounds (six lists of 1,000 entries, each with a correlation id of up to 256 bytes and
// an address of up to 64, both possibly written as six-byte escapes, and the schedule lists carried
// as read) stays under 16 MiB. A larger file was not written by us.
std::size_t MaxBytesOf(const std::string& resource) {
    return resource == kSystemResource ? std::size_t{1} << 20 : std::size_t{16} << 20;
}

Error NameError(const std::string& collection, const std::string& resource) {
    if (collection.empty()) return kMissingCollection;
    if (resource.empty()) return kMissingResource;
    return "";
}

// Creates a directory and its missing parents with mode 0755.
Error MakeDirs(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? "" : SysError("mkdir", path, ENOTDIR);
    const auto slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        if (auto err = MakeDirs(path.substr(0, slash)); !err.empty()) return err;
    }
    if (::mkdir(path.c_str(), 0755) != 0) {
        const int e = errno;
        // Another writer may have made it in the meantime.
        if (e != EEXIST || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return SysError("mkdir", path, e);
    }
    return "";
}

}  // namespace

DocumentStore::DocumentStore(std::string root) : root_(JoinPath("", root)), openError_(MakeDirs(root_)) {}

std::string DocumentStore::PathOf(const std::string& collection, const std::string& resource) const {
    return JoinPath(root_, collection, resource) + ".json";
}

std::mutex& DocumentStore::CollectionLock(const std::string& collection) {
    std::lock_guard l(table_mu_);
    return locks_.try_emplace(collection).first->second;
}

Error DocumentStore::Write(const std::string& collection, const std::string& resource, const Json& value,
                           Durability durability) {
    if (auto err = NameError(collection, resource); !err.empty()) return err;
    std::lock_guard l(CollectionLock(collection));
    return WriteLocked(collection, resource, value, durability);
}

Error DocumentStore::WriteText(const std::string& collection, const std::string& resource,
                               std::string_view text, Durability durability) {
    if (auto err = NameError(collection, resource); !err.empty()) return err;
    std::lock_guard l(CollectionLock(collection));
    return WriteTextLocked(collection, resource, text, durability);
}

Error DocumentStore::WriteLocked(const std::string& collection, const std::string& resource,
                                 const Json& value, Durability durability) {
    std::string text;
    try {
        text = json::Indented(value, "\t");
    } catch (const json::WriteError& e) {
        return e.what();
    }
    return WriteTextLocked(collection, resource, text, durability);
}

Error DocumentStore::WriteTextLocked(const std::string& collection, const std::string& resource,
                                     std::string_view text, Durability durability) {
    const std::string file = PathOf(collection, resource);
    std::string err = ReplaceFile(file, text, 0600, durability);
    if (err.empty()) return "";
    // The collection's directory is made on the first write that misses it, not looked up on each.
    const std::string dir = JoinPath(root_, collection);
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) return err;
    if (auto made = MakeDirs(dir); !made.empty()) return made;
    return ReplaceFile(file, text, 0600, durability);
}

ReadStatus DocumentStore::Read(const std::string& collection, const std::string& resource, Json* out) const {
    if (auto err = NameError(collection, resource); !err.empty()) return {ReadStatus::Unreadable, err};
    const std::string bare = JoinPath(root_, collection, resource);
    const std::string file = bare + ".json";
    struct stat st {};
    if (::stat(bare.c_str(), &st) != 0 && ::stat(file.c_str(), &st) != 0) {
        const int e = errno;
        if (e == ENOENT || e == ENOTDIR) return {ReadStatus::NotFound, SysError("stat", file, e)};
        return {ReadStatus::Unreadable, SysError("stat", file, e)};
    }
    const Result<std::string> read = ReadFile(file, ReadLimits{MaxBytesOf(resource), false});
    if (!read) {
        // Only the bare name may have existed.
        if (::stat(file.c_str(), &st) != 0 && errno == ENOENT) return {ReadStatus::NotFound, read.error()};
        return {ReadStatus::Unreadable, read.error()};
    }
    const std::string& text = *read;
    // Refused before parsing: copying or writing out a value recurses once per level.
    if (!json::DepthWithin(text))
        return {ReadStatus::Malformed,
                "decode " + file + ": nested deeper than " + std::to_string(json::kMaxDepth) + " levels"};
    try {
        Json v = Json::parse(text);
        if (out) *out = std::move(v);
    } catch (const nlohmann::json::parse_error& e) {
        // The parser's own message quotes the text it stopped at, which may be a secret.
        return {ReadStatus::Malformed, "decode " + file + ": not valid JSON (error at byte " + std::to_string(e.byte) + ")"};
    } catch (const nlohmann::json::exception& e) {
        // Not a syntax error but still no usable document: a number out of range, for one.
        return {ReadStatus::Malformed, "decode " + file + ": not valid JSON (error " + std::to_string(e.id) + ")"};
    }
    return {};
}

ReadStatus DocumentStore::Read(const std::string& collection, const std::string& resource,
                               nlohmann::json* out) const {
    Json v;
    ReadStatus st = Read(collection, resource, &v);
    if (st.ok() && out) *out = v;
    return st;
}

Error DocumentStore::Update(const std::string& collection, const std::string& resource, const Change& change,
                            const Decode& decode, Durability durability) {
    if (auto err = NameError(collection, resource); !err.empty()) return err;
    std::lock_guard l(CollectionLock(collection));
    const std::string file = PathOf(collection, resource);

    Json stored;
    ReadStatus st = Read(collection, resource, &stored);
    if (st.ok() && decode) {
        std::string err;
        try {
            err = decode(stored);
        } catch (const nlohmann::json::exception& e) {
            // A member of another type than the caller reads it as.
            err = std::string("unusable value (") + e.what() + ")";
        }
        if (!err.empty()) st = {ReadStatus::Malformed, "decode " + file + ": " + err};
    }
    // Writing over a document that could not be read would erase whatever it still holds.
    bool writable = true;
    switch (st.kind) {
        case ReadStatus::Ok:
            break;
        case ReadStatus::NotFound:
            logx::Error(st.error);
            stored = nullptr;
            break;
        case ReadStatus::Malformed: {
            const std::string stamp = file + ".corrupt-" + timefmt::BackupStamp(timefmt::Clock::now());
            std::string aside = stamp;
            // Never replace an earlier copy moved aside within the same millisecond.
            struct stat st_aside {};
            for (int n = 1; ::lstat(aside.c_str(), &st_aside) == 0; ++n) aside = stamp + "-" + std::to_string(n);
            if (::rename(file.c_str(), aside.c_str()) == 0) {
                logx::Error(st.error, "; moved it aside to ", aside);
            } else {
                st.error += "; " + SysError("rename", file, errno);
                logx::Error(st.error, "; the file is left as it is");
                writable = false;
            }
            stored = nullptr;
            break;
        }
        case ReadStatus::Unreadable:
            logx::Error(st.error, "; the file is left as it is");
            writable = false;
            stored = nullptr;
            break;
    }

    std::optional<Json> next = change(stored);
    if (!next) return "";
    if (!writable) return "not written: " + st.error;
    return WriteLocked(collection, resource, *next, durability);
}

}  // namespace lokmar::store
