/*
 * Judges the text a hub sends back to the simulated cloud and decodes what it carries.
 * CheckAnswerForm holds the parsed answer against the command it belongs to and then against its
 * own raw text, with small helpers that append to one shared problem list. Checking goes on after
 * a problem wherever the rest can still be read, so one answer may yield several problems, and an
 * empty list means it passed. CompareJson builds its list by recursion, while DecodeLogExcerpt and
 * UrlDecode are plain decoders.
 */
#include "checks.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>

namespace sim {
namespace {

std::string TypeName(const Json& j) {
    if (j.is_null()) return "null";
    if (j.is_boolean()) return "boolean";
    // Asked before is_number, which is true for integers too; the other way round, 5 would be
    // called a number.
    if (j.is_number_integer()) return "integer";
    if (j.is_number()) return "number";
    if (j.is_string()) return "string";
    if (j.is_array()) return "array";
    return "object";
}

std::string Keys(const Json& obj) {
    std::string s;
    for (const auto& [k, v] : obj.items()) s += (s.empty() ? "" : ", ") + k;
    return "[" + s + "]";
}

void ExpectKeys(const Json& obj, const std::vector<std::string>& keys, const std::string& where, Problems& p) {
    std::vector<std::string> got;
    for (const auto& [k, v] : obj.items()) got.push_back(k);
    // Compares sequences, not sets: the right keys in another order are a problem, and so is an
    // extra key.
    if (got != keys) {
        std::string want;
        for (const auto& k : keys) want += (want.empty() ? "" : ", ") + k;
        p.push_back(where + " has keys " + Keys(obj) + ", expected [" + want + "] in that order");
    }
}

void ExpectType(const Json& obj, const char* key, const char* type, const std::string& where, Problems& p) {
    if (!obj.contains(key)) return;  // reported by ExpectKeys
    const std::string t = TypeName(obj[key]);
    if (t != type) p.push_back(where + "." + key + " is " + t + ", expected " + type);
}

void CheckLockInfo(const Json& info, const std::string& where, Problems& p) {
    if (!info.is_object()) {
        p.push_back(where + " is " + TypeName(info) + ", expected a lock object");
        return;
    }
    ExpectKeys(info, {"name", "room", "id", "address", "channel", "lockState", "batteryPercentage", "timestamp"}, where, p);
    ExpectType(info, "name", "string", where, p);
    ExpectType(info, "room", "string", where, p);
    ExpectType(info, "id", "integer", where, p);
    ExpectType(info, "address", "integer", where, p);
    ExpectType(info, "channel", "integer", where, p);
    ExpectType(info, "lockState", "boolean", where, p);
    ExpectType(info, "batteryPercentage", "string", where, p);
    ExpectType(info, "timestamp", "string", where, p);
}

// The hub may escape <, > and & inside strings; both spellings are the same JSON.
std::string Unescape(std::string s) {
    static const std::pair<const char*, const char*> forms[] = {{"\\u003c", "<"}, {"\\u003e", ">"}, {"\\u0026", "&"}};
    // Each escaped form is six characters long, which is the count replaced. The search resumes at
    // the character just put in, so several escapes in a row are all found.
    for (const auto& [from, to] : forms)
        for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos;) s.replace(at, 6, to);
    return s;
}

}  // namespace

Problems CheckAnswerForm(const SentCommand& sent, const std::string& raw, const Json& a) {
    Problems p;
    if (!a.is_object()) {
        p.push_back("the answer is not a JSON object");
        return p;
    }
    // The answer to this task has a shorter envelope, without timeout and timestamp, and carries
    // its code as a string.
    const bool schedule = sent.task == "cmd.schedule_entry.set";
    if (schedule) {
        ExpectKeys(a, {"corid", "message"}, "answer", p);
    } else {
        ExpectKeys(a, {"corid", "timeout", "timestamp", "message"}, "answer", p);
        ExpectType(a, "timeout", "integer", "answer", p);
        ExpectType(a, "timestamp", "integer", "answer", p);
        if (a.contains("timeout") && a["timeout"].is_number_integer() && a["timeout"].get<std::int64_t>() != sent.timeout_ms)
            p.push_back("answer.timeout is " + a["timeout"].dump() + ", the command's was " + std::to_string(sent.timeout_ms));
        if (a.contains("timestamp") && a["timestamp"].is_number_integer()) {
            const auto ts = a["timestamp"].get<std::int64_t>();
            // One second of slack on either side: for a command sent at 1000 and judged at 1003,
            // the stamps 999 to 1004 pass.
            if (ts < sent.sent_unix - 1 || ts > UnixNow() + 1)
                p.push_back("answer.timestamp " + std::to_string(ts) + " is not the time of the answer");
        }
    }
    ExpectType(a, "corid", "string", "answer", p);
    // An absent message becomes null here and ends the check as "null, expected an object", since
    // the checks below all read from it.
    const Json m = a.contains("message") ? a["message"] : Json();
    if (!m.is_object()) {
        p.push_back("answer.message is " + TypeName(m) + ", expected an object");
        return p;
    }
    static const std::vector<std::string> with_data = {"cmd.lock.get", "cmd.hub.get_all_devices", "cmd.usercode.get",
                                                       "cmd.system.dump_log"};
    // For these four tasks the data key must be there, even when its value is null; for other
    // tasks its presence is reported.
    const bool has_data = std::find(with_data.begin(), with_data.end(), sent.task) != with_data.end();
    if (has_data)
        ExpectKeys(m, {"task", "code", "reason", "data"}, "message", p);
    else
        ExpectKeys(m, {"task", "code", "reason"}, "message", p);
    ExpectType(m, "task", "string", "message", p);
    ExpectType(m, "code", schedule ? "string" : "integer", "message", p);
    ExpectType(m, "reason", "string", "message", p);
    if (m.contains("task") && m["task"] != sent.task) p.push_back("message.task is " + m["task"].dump() + ", expected \"" + sent.task + "\"");

    if (m.contains("data")) {
        const Json& d = m["data"];
        if (sent.task == "cmd.lock.get") {
            // Null is accepted in place of a lock; any other value must have the full lock form.
            if (!d.is_null()) CheckLockInfo(d, "data", p);
        } else if (sent.task == "cmd.hub.get_all_devices") {
            if (!d.is_array()) p.push_back("data is " + TypeName(d) + ", expected an array of locks");
            else
                for (std::size_t i = 0; i < d.size(); ++i) CheckLockInfo(d[i], "data[" + std::to_string(i) + "]", p);
        } else if (sent.task == "cmd.usercode.get") {
            if (!d.is_object()) {
                p.push_back("data is " + TypeName(d) + ", expected a user code object");
            } else {
                ExpectKeys(d, {"alias", "slot", "user_id", "user_status"}, "data", p);
                for (const char* k : {"alias", "slot", "user_id", "user_status"}) ExpectType(d, k, "string", "data", p);
            }
        } else if (sent.task == "cmd.system.dump_log" && !d.is_string()) {
            p.push_back("data is " + TypeName(d) + ", expected a string");
        }
    }

    // The wire form: compact for the lock command, four-space indentation for everything else.
    const bool compact = sent.task == "cmd.lock.set";
    // Writing the parsed value out again gives the one text that is accepted, so a difference in
    // spacing shows up in a plain string comparison.
    const std::string want = compact ? a.dump() : a.dump(4);
    if (Unescape(raw) != want)
        p.push_back(std::string("the answer is not written ") + (compact ? "compactly on one line" : "indented by four spaces"));
    return p;
}

// Walks both values together and names each difference by its path, such as data[1].address.
// Objects are compared one way only: keys found just in `got` are ignored, so `want` may list only
// the fields that matter. Arrays must agree in length, and their entries are compared by position.
Problems CompareJson(const Json& want, const Json& got, const std::string& path) {
    Problems p;
    if (want.is_object() && got.is_object()) {
        for (const auto& [k, v] : want.items()) {
            if (!got.contains(k)) p.push_back(path + "." + k + " is missing");
            else {
                auto sub = CompareJson(v, got[k], path + "." + k);
                p.insert(p.end(), sub.begin(), sub.end());
            }
        }
        return p;
    }
    if (want.is_array() && got.is_array()) {
        if (want.size() != got.size()) {
            p.push_back(path + " has " + std::to_string(got.size()) + " entries, expected " + std::to_string(want.size()));
            return p;
        }
        for (std::size_t i = 0; i < want.size(); ++i) {
            auto sub = CompareJson(want[i], got[i], path + "[" + std::to_string(i) + "]");
            p.insert(p.end(), sub.begin(), sub.end());
        }
        return p;
    }
    // Reached by plain values and by values of different kinds, such as an object against null.
    if (want != got) p.push_back(path + " is " + got.dump() + ", expected " + want.dump());
    return p;
}

std::optional<std::string> DecodeLogExcerpt(const std::string& data, std::string* error) {
    if (data.size() % 4 != 0) {
        *error = "data is not base64 (length " + std::to_string(data.size()) + ")";
        return std::nullopt;
    }
    // Four characters give three bytes, so 8 characters decode to 6.
    std::string bin(data.size() / 4 * 3 + 1, '\0');
    const int n = data.empty() ? 0
                               : EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bin.data()),
                                                 reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    if (n < 0) {
        *error = "data is not base64";
        return std::nullopt;
    }
    std::size_t len = static_cast<std::size_t>(n);
    // For "QQ==" the decoder reports 3 bytes, and the two padding signs bring that down to the
    // single byte "A".
    for (std::size_t i = data.size(); i > 0 && data[i - 1] == '='; --i) --len;  // padding decodes to zero bytes
    bin.resize(len);

    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) {
        *error = "zlib cannot start";
        return std::nullopt;
    }
    zs.next_in = reinterpret_cast<Bytef*>(bin.data());
    zs.avail_in = static_cast<uInt>(bin.size());
    std::string text;
    char buf[16384];
    int rc = Z_OK;
    // Each turn yields up to 16384 bytes of text. Only a complete stream leaves the loop with
    // Z_STREAM_END; cut-off or empty input ends in Z_BUF_ERROR and is refused below.
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        text.append(buf, sizeof buf - zs.avail_out);
        if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
    }
    // Comes ahead of the result test so that both ways out release the inflater.
    inflateEnd(&zs);
    if (rc != Z_STREAM_END) {
        *error = "data is not one whole zlib stream";
        return std::nullopt;
    }
    return text;
}

std::string UrlDecode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A percent sign without two hex digits after it is copied as it stands: "a%2Fb+c%"
        // becomes "a/b c%".
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else if (s[i] == '+') {
            out.push_back(' ');
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

}  // namespace sim
