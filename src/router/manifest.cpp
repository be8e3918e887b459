/*
 * Turns manifest text into typed records and back, and finds records by ID. Loading runs in one
 * direction: read the text, bound its nesting, parse it, then let a Reader walk the tree and fill
 * a fresh Manifest, which replaces the current one only if no type error was noted. The Reader
 * carries the state of that walk, its current path and the first error, through nested callbacks
 * that mirror the shape of the JSON. Writing builds an ordered tree by hand, so a new field has to
 * be added to both FromJson and ToJson to survive a load and a save.
 */
#include "router/manifest.h"

#include "base/file_util.h"
#include "base/log.h"
#include "util/json_limits.h"
#include "util/json_locate.h"
#include "util/json_read.h"
#include "util/json_write.h"

namespace lokmar {
namespace {

using PlainJson = nlohmann::json;

// Decodes one object's members into typed fields, remembering the first type error (without the
// "manifest: " it is reported with) and the path of the value it is about. A missing key or null
// leaves the field as it is.
class Reader {
public:
    // Empty means no type error so far. An error doesn't stop the walk: later members are still
    // read, and FromJson looks here once at the end.
    std::string error;
    // Means something only while error is set.
    json::Path error_path;

    // Takes the kind test as a pointer to a json predicate such as is_object, so one lookup serves
    // objects and lists. Callers treat a null result as nothing to read and leave their field
    // alone. Placed must follow the lookup directly, while path_ still describes obj.
    const PlainJson* Member(const PlainJson& obj, const char* key, bool (PlainJson::*is_kind)() const noexcept, const char* kind) {
        const PlainJson* v = json::Members<PlainJson>(obj, "", &error).Typed(key, is_kind, kind);
        Placed(key);
        return v;
    }
    void Text(const PlainJson& obj, const char* key, std::string& out) {
        json::Members<PlainJson>(obj, "", &error).Text(key, out);
        Placed(key);
    }

    void Bool(const PlainJson& obj, const char* key, bool& out) {
        json::Members<PlainJson>(obj, "", &error).Bool(key, out);
        Placed(key);
    }

    void Label(const PlainJson& obj, const char* key, MultilingualLabel& out) {
        auto v = Member(obj, key, &PlainJson::is_object, "an object");
        if (!v) return;
        // Cleared only once an object was found, so the new texts replace the old ones instead of
        // merging with them, and {} empties the label.
        out.clear();
        for (const auto& [lang, text] : v->items()) {
            if (!text.is_string()) {
                // A null text is an error here too, unlike a null entry in Texts. The language is
                // passed on so that the error's path ends at the single text, not at the whole
                // label.
                Fail(std::string(key) + ": expected texts, found " + json::TypeName(text), key, lang);
                return;
            }
            out[lang] = text.get<std::string>();
        }
    }

    template <typename T, typename F>
    void List(const PlainJson& obj, const char* key, std::vector<T>& out, F read_one) {
        auto v = Member(obj, key, &PlainJson::is_array, "a list");
        if (!v) return;
        out.clear();
        // The steps pushed here and in the loop have to come off again in reverse order, or every
        // later error would be reported at a wrong place. The early return above happens before
        // the first push.
        path_.push_back(json::PathStep::Key(key));
        for (const auto& e : *v) {
            // Taken before the new element is added, so the size is the element's own index: the
            // third entry is read with two already in out and gets index 2.
            path_.push_back(json::PathStep::Index(out.size()));
            out.emplace_back();
            // The reference to the new element holds only for this call, since the next
            // emplace_back may move the vector's storage.
            read_one(e, out.back());
            path_.pop_back();
        }
        path_.pop_back();
    }

    // A null entry keeps its place as an empty text: ["a", null, "b"] gives "a", "", "b". Fail
    // needs no key here, because List has already put both the key and the index on the path.
    void Texts(const PlainJson& obj, const char* key, std::vector<std::string>& out) {
        List(obj, key, out, [&](const PlainJson& e, std::string& s) {
            if (e.is_string())
                s = e.get<std::string>();
            else if (!e.is_null())
                Fail(std::string(key) + ": expected texts, found " + json::TypeName(e));
        });
    }

    // Runs `read` on the member object; null or absent leaves the record as it is.
    template <typename F>
    void Object(const PlainJson& obj, const char* key, F read) {
        if (auto v = Member(obj, key, &PlainJson::is_object, "an object")) {
            path_.push_back(json::PathStep::Key(key));
            read(*v);
            path_.pop_back();
        }
    }

    // An element of a list of records: an object, or null for a zero record.
    template <typename F>
    void Element(const PlainJson& e, F read) {
        // In every case List has already added the record, so a null or wrong entry still takes up
        // its index and the entries after it keep theirs.
        if (e.is_object())
            read(e);
        else if (!e.is_null())
            Fail(std::string("list entry: expected an object, found ") + json::TypeName(e));
    }

    // Takes a value of whatever kind, so this can't raise a type error. An explicit null is stored
    // as null; only an absent key leaves out unchanged.
    void Any(const PlainJson& obj, const char* key, OrderedJson& out) {
        auto it = obj.find(key);
        if (it != obj.end()) out = AnyValue(*it);
    }

    // Held as decoded: numbers as doubles, object members in key order.
    static OrderedJson AnyValue(const PlainJson& v) {
        // Recurses once per level of nesting; LoadFromFile limits the depth before a value gets
        // here.
        switch (v.type()) {
            case PlainJson::value_t::object: {
                OrderedJson o = OrderedJson::object();
                for (const auto& [k, e] : v.items()) o[k] = AnyValue(e);  // json keeps keys sorted
                return o;
            }
            case PlainJson::value_t::array: {
                OrderedJson a = OrderedJson::array();
                for (const auto& e : v) a.push_back(AnyValue(e));
                return a;
            }
            case PlainJson::value_t::number_integer:
            case PlainJson::value_t::number_unsigned:
            // Whole numbers beyond 2^53 may be rounded: 9007199254740993 is held as
            // 9007199254740992.
            case PlainJson::value_t::number_float: return OrderedJson(v.get<double>());
            case PlainJson::value_t::string: return OrderedJson(v.get<std::string>());
            case PlainJson::value_t::boolean: return OrderedJson(v.get<bool>());
            default: return OrderedJson(nullptr);
        }
    }

private:
    // The first error is the one reported: its place is where the reader stood, down to `key`
    // and `sub` when given.
    void Placed(const char* key, const std::string& sub = "") {
        // Called after every lookup, failed or not, so it has to do nothing without an error. Once
        // a place is recorded it stays, so later errors can't move it.
        if (error.empty() || placed_) return;
        placed_ = true;
        // For a wrong "val_t" in the third config, path_ holds "configs" and 2, and the key
        // completes it to "configs", 2, "val_t".
        error_path = path_;
        if (key) error_path.push_back(json::PathStep::Key(key));
        if (!sub.empty()) error_path.push_back(json::PathStep::Key(sub));
    }
    void Fail(const std::string& e, const char* key = nullptr, const std::string& sub = "") {
        if (error.empty()) error = e;
        Placed(key, sub);
    }

    // The steps from the root to the object or list entry being read; empty at the top level.
    json::Path path_;
    // Kept apart from error because the Members helpers write the text first and the place is
    // added afterwards.
    bool placed_ = false;
};

// An empty label becomes null rather than {}. Label reads null as "leave it", which in a fresh
// record is the empty label again.
OrderedJson LabelJson(const MultilingualLabel& m) {
    if (m.empty()) return nullptr;
    OrderedJson o = OrderedJson::object();
    for (const auto& [k, v] : m) o[k] = v;
    return o;
}

// Writes an empty list as null, not []. Both come back as an empty list, because FromJson starts
// from an empty Manifest.
template <typename T, typename F>
OrderedJson ListJson(const std::vector<T>& list, F write_one) {
    if (list.empty()) return nullptr;
    OrderedJson a = OrderedJson::array();
    for (const auto& e : list) a.push_back(write_one(e));
    return a;
}

OrderedJson TextsJson(const std::vector<std::string>& list) {
    return ListJson(list, [](const std::string& s) { return OrderedJson(s); });
}

// A linear search in which the first match wins when IDs repeat. The pointer refers into the list
// itself, so it must not be used after the list changes or the manifest is loaded again.
template <typename T>
const T* FindById(const std::vector<T>& list, const std::string& id) {
    for (const auto& e : list)
        if (e.ID == id) return &e;
    return nullptr;
}

}  // namespace

// All or nothing: on an error the manifest stays as it was. The place goes to `at`, if given, only
// for a type error inside the object; for a root of the wrong kind `at` is left untouched.
Error Manifest::FromJson(const nlohmann::json& j, json::Path* at) {
    // A null document counts as success and changes nothing, whereas {} goes on and resets every
    // field to its default.
    if (j.is_null()) return "";
    if (!j.is_object()) return "manifest: the file must hold a JSON object";
    // Starting from defaults means a key missing from j ends up at its default and not at this
    // manifest's earlier value.
    Manifest m;
    Reader r;
    // Each nested lambda takes its own object (o, ui, val), and the keys must be read from that
    // one: the path is tracked by the Reader, not derived from the object passed in.
    r.List(j, "configs", m.Configs, [&](const PlainJson& e, AppConfig& c) {
        r.Element(e, [&](const PlainJson& o) {
            r.Text(o, "id", c.ID);
            r.Label(o, "label", c.Label);
            r.Text(o, "val_t", c.ValT);
            r.Object(o, "ui", [&](const PlainJson& ui) {
                r.Text(ui, "type", c.UI.Type);
                r.Any(ui, "select", c.UI.Select);
            });
            r.Object(o, "val", [&](const PlainJson& val) { r.Any(val, "default", c.Val.Default); });
            r.Bool(o, "is_required", c.IsRequired);
            r.Text(o, "config_point", c.ConfigPoint);
            r.Bool(o, "hidden", c.Hidden);
        });
    });
    r.List(j, "ui_blocks", m.UIBlocks, [&](const PlainJson& e, AppUBLock& b) {
        r.Element(e, [&](const PlainJson& o) {
            r.Text(o, "id", b.ID);
            r.Label(o, "header", b.Header);
            r.Label(o, "text", b.Text);
            r.Texts(o, "configs", b.Configs);
            r.Texts(o, "buttons", b.Buttons);
            r.Label(o, "footer", b.Footer);
            r.Bool(o, "hidden", b.Hidden);
        });
    });
    r.List(j, "ui_buttons", m.UIButtons, [&](const PlainJson& e, UIButton& b) {
        r.Element(e, [&](const PlainJson& o) {
            r.Text(o, "id", b.ID);
            r.Label(o, "label", b.Label);
            r.Object(o, "req", [&](const PlainJson& req) {
                r.Text(req, "serv", b.Req.Serv);
                r.Text(req, "intf_t", b.Req.IntfT);
                r.Text(req, "val", b.Req.Val);
            });
            r.Bool(o, "hidden", b.Hidden);
        });
    });
    r.Object(j, "auth", [&](const PlainJson& a) {
        r.Text(a, "type", m.Auth.Type);
        r.Text(a, "code_grant_login_page_url", m.Auth.CodeGrantLoginPageURL);
        r.Text(a, "redirect_url", m.Auth.RedirectURL);
        r.Text(a, "client_id", m.Auth.ClientID);
        r.Text(a, "secret", m.Auth.Secret);
        r.Text(a, "partner_id", m.Auth.PartnerID);
        r.Text(a, "auth_endpoint", m.Auth.AuthEndpoint);
    });
    r.Texts(j, "init_flow", m.InitFlow);
    r.List(j, "services", m.Services, [&](const PlainJson& e, AppService& s) {
        r.Element(e, [&](const PlainJson& o) {
            r.Text(o, "name", s.Name);
            r.Text(o, "alias", s.Alias);
            r.Text(o, "address", s.Address);
            r.List(o, "interfaces", s.Interfaces, [&](const PlainJson& ie, AppInterface& i) {
                r.Element(ie, [&](const PlainJson& io) {
                    r.Text(io, "intf_t", i.IntfT);
                    r.Text(io, "msg_t", i.MsgT);
                    r.Text(io, "val_t", i.ValT);
                    r.Text(io, "ver", i.Ver);
                });
            });
        });
    });
    r.Object(j, "app_state", [&](const PlainJson& a) {
        r.Text(a, "app", m.AppState.App);
        r.Text(a, "connection", m.AppState.Connection);
        r.Text(a, "config", m.AppState.Config);
        r.Text(a, "auth", m.AppState.Auth);
        r.Text(a, "last_error_text", m.AppState.LastErrorText);
        r.Text(a, "last_error_code", m.AppState.LastErrorCode);
    });
    r.Any(j, "config_state", m.ConfigState);
    // Checked before the move below, so a half-read m is simply dropped.
    if (!r.error.empty()) {
        if (at) *at = r.error_path;
        return "manifest: " + r.error;
    }
    *this = std::move(m);
    return "";
}

// Every key is written, even for empty fields, in the order of the assignments here.
OrderedJson Manifest::ToJson() const {
    OrderedJson j = OrderedJson::object();
    j["configs"] = ListJson(Configs, [](const AppConfig& c) {
        OrderedJson o = OrderedJson::object();
        o["id"] = c.ID;
        o["label"] = LabelJson(c.Label);
        o["val_t"] = c.ValT;
        o["ui"] = OrderedJson{{"type", c.UI.Type}, {"select", c.UI.Select}};
        o["val"] = OrderedJson{{"default", c.Val.Default}};
        o["is_required"] = c.IsRequired;
        o["config_point"] = c.ConfigPoint;
        o["hidden"] = c.Hidden;
        return o;
    });
    j["ui_blocks"] = ListJson(UIBlocks, [](const AppUBLock& b) {
        OrderedJson o = OrderedJson::object();
        o["id"] = b.ID;
        o["header"] = LabelJson(b.Header);
        o["text"] = LabelJson(b.Text);
        o["configs"] = TextsJson(b.Configs);
        o["buttons"] = TextsJson(b.Buttons);
        o["footer"] = LabelJson(b.Footer);
        o["hidden"] = b.Hidden;
        return o;
    });
    j["ui_buttons"] = ListJson(UIButtons, [](const UIButton& b) {
        OrderedJson o = OrderedJson::object();
        o["id"] = b.ID;
        o["label"] = LabelJson(b.Label);
        o["req"] = OrderedJson{{"serv", b.Req.Serv}, {"intf_t", b.Req.IntfT}, {"val", b.Req.Val}};
        o["hidden"] = b.Hidden;
        return o;
    });
    OrderedJson auth = OrderedJson::object();
    auth["type"] = Auth.Type;
    auth["code_grant_login_page_url"] = Auth.CodeGrantLoginPageURL;
    auth["redirect_url"] = Auth.RedirectURL;
    auth["client_id"] = Auth.ClientID;
    auth["secret"] = Auth.Secret;
    auth["partner_id"] = Auth.PartnerID;
    auth["auth_endpoint"] = Auth.AuthEndpoint;
    j["auth"] = auth;
    j["init_flow"] = TextsJson(InitFlow);
    j["services"] = ListJson(Services, [](const AppService& s) {
        OrderedJson o = OrderedJson::object();
        o["name"] = s.Name;
        o["alias"] = s.Alias;
        o["address"] = s.Address;
        o["interfaces"] = ListJson(s.Interfaces, [](const AppInterface& i) {
            OrderedJson io = OrderedJson::object();
            io["intf_t"] = i.IntfT;
            io["msg_t"] = i.MsgT;
            io["val_t"] = i.ValT;
            io["ver"] = i.Ver;
            return io;
        });
        return o;
    });
    j["app_state"] = AppStatesJson(AppState);
    j["config_state"] = ConfigState;
    return j;
}

// Whatever the failure, the error is returned and the current contents stay. The returned text
// tells what went wrong; the log lines here only say that it did.
Error Manifest::LoadFromFile(const std::string& path) {
    logx::Debug("<manifest> Loading flow from file : ", path);
    const Result<std::string> read = ReadFile(path);
    if (!read) {
        logx::Error("<manifest> Can't open manifest file.");
        return read.error();
    }
    const std::string& text = *read;
    Error err;
    if (!json::DepthWithin(text)) {
        // Refused before parsing: copying or writing out a value recurses once per level.
        err = "manifest: nested deeper than " + std::to_string(json::kMaxDepth) + " levels";
    } else {
        try {
            // With exceptions turned off, bad syntax yields a discarded value instead of a throw,
            // which the next line turns into an error. When a key is repeated within an object,
            // the last value counts.
            const PlainJson j = PlainJson::parse(text, nullptr, false);
            err = j.is_discarded() ? "manifest: not valid JSON" : FromJson(j);
        } catch (const nlohmann::json::exception& e) {
            err = std::string("manifest: not valid JSON: ") + e.what();
        }
    }
    if (!err.empty()) logx::Error("<FlMan> Can't unmarshal manifest file.");
    return err;
}

// The whole text is built before the file is touched, so a manifest that can't be written out as
// JSON leaves an existing file as it was.
Error Manifest::SaveToFile(const std::string& path) const {
    std::string text;
    try {
        text = json::Compact(ToJson());
    } catch (const json::WriteError& e) {
        logx::Error("<manifest> Can't marshal imported file ");
        return e.what();
    }
    logx::Debug("<manifest> Saving manifest to file ", path, " :");
    if (auto err = WriteFile(path, text, 0644, false); !err.empty()) {
        logx::Error("<manifest>Can't save flow to file . Error : ", err);
        return err;
    }
    return "";
}

// These three return null for an unknown ID, so callers must check before use.
const AppConfig* Manifest::GetAppConfig(const std::string& id) const { return FindById(Configs, id); }
const AppUBLock* Manifest::GetUIBlock(const std::string& id) const { return FindById(UIBlocks, id); }
const UIButton* Manifest::GetButton(const std::string& id) const { return FindById(UIButtons, id); }

}  // namespace lokmar
