#pragma once
// Reading JSON from outside, in one place: whole decimal integers, raw values by key path (the
// text as the sender wrote it, read without building a tree), and the typed members of an object
// with errors that name the key path and the types, never a value (a value may be a secret).
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lokmar::json {

// A whole signed decimal integer within 64 bits: an optional "+" or "-", then digits only.
std::optional<std::int64_t> ParseDecimal(std::string_view s);

enum class RawKind { String, Number, Object, Array, Literal };

struct RawValue {
    std::string_view token;  // as written; a string with its quotes
    RawKind kind;

    // A string's characters between its quotes with escape sequences as written; any other value's
    // token.
    std::string_view Text() const {
        return kind == RawKind::String ? token.substr(1, token.size() - 2) : token;
    }
};

// A JSON text checked once, then read by key path as often as needed without checking it again.
// The text must outlive the document.
class RawDocument {
public:
    explicit RawDocument(std::string_view text);
    // For a text the parser has already accepted.
    static RawDocument Trusted(std::string_view valid_text) { return RawDocument(valid_text, true); }

    bool valid() const { return valid_; }

    // The value at `path` (object keys, outermost first; the whole value for an empty path). With a
    // repeated key the last one counts, as with the parser. nullopt when the text is not JSON, a
    // key is missing, or a step is not an object.
    std::optional<RawValue> Find(std::initializer_list<std::string_view> path) const;
    // Find's Text(); "" when missing.
    std::string String(std::initializer_list<std::string_view> path) const;
    // The text as a whole decimal integer (a JSON number or a string of digits); 0, and *ok false,
    // when missing or not such an integer.
    std::int64_t Int(std::initializer_list<std::string_view> path, bool* ok = nullptr) const;
    // True only for the literal true.
    bool Bool(std::initializer_list<std::string_view> path) const;

private:
    RawDocument(std::string_view text, bool valid) : text_(text), valid_(valid) {}
    std::string_view text_;
    bool valid_;
};

// "a string", "an integer", ... for errors.
template <typename J>
const char* TypeName(const J& v) {
    switch (v.type()) {
        case J::value_t::null: return "null";
        case J::value_t::boolean: return "a boolean";
        case J::value_t::number_integer:
        case J::value_t::number_unsigned: return "an integer";
        case J::value_t::number_float: return "a fractional number";
        case J::value_t::string: return "a string";
        case J::value_t::array: return "an array";
        case J::value_t::object: return "an object";
        default: return "a binary value";
    }
}

// The members of one decoded object, read into typed fields. A missing key or null leaves a field
// as it was. The first error is kept (later reads still run, and change nothing they cannot read);
// it has the form "<path>: expected <type>, found <type>".
template <typename J>
class Members {
public:
    // `where` names the object in errors ("" for the document itself); `error` is shared with the
    // readers of enclosing and nested objects, so the first error of a whole document is kept.
    // `obj` must outlive the reader.
    Members(const J& obj, std::string where, std::string* error) : obj_(obj), where_(std::move(where)), error_(error) {
        Expect(obj_.is_object(), where_, "an object", obj_);
    }

    Members(J&&, std::string, std::string*) = delete;  // a temporary would be gone before the reads

    std::string Where(std::string_view key) const {
        return where_.empty() ? std::string(key) : where_ + "." + std::string(key);
    }
    // A present key: its value, null included.
    const J* Find(const char* key) const {
        if (!obj_.is_object()) return nullptr;
        const auto it = obj_.find(key);
        return it == obj_.end() ? nullptr : &*it;
    }
    // A present key with a value other than null.
    const J* Get(const char* key) const {
        const J* v = Find(key);
        return v && !v->is_null() ? v : nullptr;
    }

    void Text(const char* key, std::string& out) const {
        if (const J* v = Typed(key, &J::is_string, "a string")) out = v->template get<std::string>();
    }
    void Bool(const char* key, bool& out) const {
        if (const J* v = Typed(key, &J::is_boolean, "a boolean")) out = v->template get<bool>();
    }
    // Integer syntax only, within the field's range.
    template <typename Int>
    void Integer(const char* key, Int& out) const {
        const J* v = Typed(key, &J::is_number_integer, "an integer");
        if (!v) return;
        const bool fits = v->is_number_unsigned()
                              ? v->template get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max())
                              : v->template get<std::int64_t>() >= std::numeric_limits<Int>::min() &&
                                    v->template get<std::int64_t>() <= std::numeric_limits<Int>::max();
        if (!fits) return Fail(Where(key) + ": integer out of range");
        out = v->is_number_unsigned() ? static_cast<Int>(v->template get<std::uint64_t>())
                                      : static_cast<Int>(v->template get<std::int64_t>());
    }
    // Reads the member object, when there is one, with `read(const Members&)`.
    template <typename F>
    void Object(const char* key, F read) const {
        if (const J* v = Typed(key, &J::is_object, "an object")) read(Members(*v, Where(key), error_));
    }
    // The member's value when it is an object, array, ... as `is_kind` asks; null or absent: none.
    const J* Typed(const char* key, bool (J::*is_kind)() const noexcept, const char* kind) const {
        const J* v = Get(key);
        if (!v) return nullptr;
        if (!(v->*is_kind)()) {
            Expect(false, Where(key), kind, *v);
            return nullptr;
        }
        return v;
    }

    void Expect(bool ok, const std::string& where, const char* want, const J& found) const {
        if (!ok) Fail((where.empty() ? std::string("document") : where) + ": expected " + want + ", found " + TypeName(found));
    }
    void Fail(std::string why) const {
        if (error_->empty()) *error_ = std::move(why);
    }
    bool ok() const { return error_->empty(); }
    // For the readers of nested objects.
    std::string* error() const { return error_; }

private:
    const J& obj_;
    std::string where_;
    std::string* error_;
};

}  // namespace lokmar::json
