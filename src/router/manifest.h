#pragma once
// The application manifest shown by the hub's user interface, read from app-manifest.json.
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/lifecycle.h"
#include "util/json_locate.h"
#include "util/result.h"

namespace lokmar {

using OrderedJson = nlohmann::ordered_json;
using MultilingualLabel = std::map<std::string, std::string>;

struct AppConfigUI {
    std::string Type;
    OrderedJson Select;
};

struct AppConfigVal {
    OrderedJson Default;
};

struct AppConfig {
    std::string ID;
    MultilingualLabel Label;
    std::string ValT;
    AppConfigUI UI;
    AppConfigVal Val;
    bool IsRequired = false;
    std::string ConfigPoint;
    bool Hidden = false;
};

struct AppUBLock {
    std::string ID;
    MultilingualLabel Header;
    MultilingualLabel Text;
    std::vector<std::string> Configs;
    std::vector<std::string> Buttons;
    MultilingualLabel Footer;
    bool Hidden = false;
};

struct UIButtonReq {
    std::string Serv;
    std::string IntfT;
    std::string Val;
};

struct UIButton {
    std::string ID;
    MultilingualLabel Label;
    UIButtonReq Req;
    bool Hidden = false;
};

struct AppAuth {
    std::string Type;
    std::string CodeGrantLoginPageURL;
    std::string RedirectURL;
    std::string ClientID;
    std::string Secret;
    std::string PartnerID;
    std::string AuthEndpoint;
};

struct AppInterface {
    std::string IntfT;
    std::string MsgT;
    std::string ValT;
    std::string Ver;
};

struct AppService {
    std::string Name;
    std::string Alias;
    std::string Address;
    std::vector<AppInterface> Interfaces;
};

struct Manifest {
    std::vector<AppConfig> Configs;
    std::vector<AppUBLock> UIBlocks;
    std::vector<UIButton> UIButtons;
    AppAuth Auth;
    std::vector<std::string> InitFlow;
    std::vector<AppService> Services;
    AppStates AppState;
    OrderedJson ConfigState;

    // Returns an error text, empty on success; a failed load leaves the record as it was.
    [[nodiscard]] Error LoadFromFile(const std::string& path);
    [[nodiscard]] Error SaveToFile(const std::string& path) const;

    // Every key, in the hub's order; empty lists and maps as null.
    OrderedJson ToJson() const;
    // Decodes a manifest object; a value of the wrong JSON type fails the whole decode, and `at`,
    // when given, is set to the path of that value.
    [[nodiscard]] Error FromJson(const nlohmann::json& j, json::Path* at = nullptr);

    // The first entry with exactly this id, or nullptr.
    const AppConfig* GetAppConfig(const std::string& id) const;
    const AppUBLock* GetUIBlock(const std::string& id) const;
    const UIButton* GetButton(const std::string& id) const;
};

}  // namespace lokmar
