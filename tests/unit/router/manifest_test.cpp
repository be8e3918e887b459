/*
 * Checks that a manifest is read from JSON, looked up by id and written back as compact text.
 * Loading is all or nothing: a file that cannot be decoded returns an error, logs a line and
 * leaves the object as it was. The tests feed text through a temporary file, then look at the
 * fields or at the text made from ToJson. The last test loads the manifest from the source tree
 * and checks that its blocks refer to entries that exist.
 */
#include "router/manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_support.h"
#include "util/json_write.h"

namespace lokmar {
namespace {

using test::LogCapture;
using test::ReadText;
using test::TempDir;
using test::WriteText;

// Returns LoadFromFile's error text, empty on success. The directory lives only for this call, so
// the manifest must hold all it needs by the time it returns.
std::string Load(Manifest& m, const std::string& text) {
    TempDir dir;
    WriteText(dir / "m.json", text);
    return m.LoadFromFile(dir / "m.json");
}

TEST(Manifest, WritesEveryKeyWithEmptyListsAndMapsAsNull) {
    Manifest m;
    // The unknown key "extra" is dropped, the empty label comes back as null, and the keys z and a
    // inside select come back sorted.
    ASSERT_EQ(Load(m, R"({"extra":1,"configs":[{"id":"a","label":{},"ui":{"select":[{"z":1,"a":[2.5,"x"]}]},"val":{"default":5}}]})"), "");
    EXPECT_EQ(json::Compact(m.ToJson()),
              R"({"configs":[{"id":"a","label":null,"val_t":"","ui":{"type":"","select":[{"a":[2.5,"x"],"z":1}]},)"
              R"("val":{"default":5},"is_required":false,"config_point":"","hidden":false}],"ui_blocks":null,"ui_buttons":null,)"
              R"("auth":{"type":"","code_grant_login_page_url":"","redirect_url":"","client_id":"","secret":"","partner_id":"",)"
              R"("auth_endpoint":""},"init_flow":null,"services":null,"app_state":{"app":"","connection":"","config":"",)"
              R"("auth":"","last_error_text":"","last_error_code":""},"config_state":null})");
    // The file says 5, an integer, yet it is held as a double and still printed as 5 and not 5.0.
    EXPECT_TRUE(m.Configs[0].Val.Default.is_number_float()) << "numbers are held as doubles";
}

TEST(Manifest, WrongTypesFailTheWholeLoad) {
    // The wrong type sits at various depths, from the top-level value to a member of a list inside
    // a block. One bad member must fail the whole load and not just be skipped.
    const char* cases[] = {
        R"({"ui_buttons":"x"})",
        R"({"configs":[{"id":7}]})",
        R"({"configs":[{"label":{"en":1}}]})",
        R"({"ui_blocks":[{"configs":[1]}]})",
        R"({"auth":[]})",
        R"({"services":[{"interfaces":{}}]})",
        R"({"configs":[{"hidden":"no"}]})",
        R"({"init_flow":[true]})",
        "[]",
        "{not json",
    };
    for (const char* text : cases) {
        Manifest m;
        // A marker value: a load that cleared or filled the object before it was sure of the input
        // would lose it.
        m.InitFlow = {"kept"};
        LogCapture log;
        EXPECT_NE(Load(m, text), "") << text;
        EXPECT_TRUE(log.Contains("<FlMan> Can't unmarshal manifest file.")) << text;
        EXPECT_EQ(m.InitFlow, std::vector<std::string>{"kept"}) << text;
    }
    Manifest m;
    LogCapture log;
    EXPECT_NE(m.LoadFromFile("/nonexistent/app-manifest.json"), "");
    // Failing to open the file logs another line than failing to decode it, so the log tells the
    // two apart.
    EXPECT_TRUE(log.Contains("<manifest> Can't open manifest file."));
}

TEST(Manifest, FilesThatDoNotDecodeFailTheLoadAndNeverThrow) {
    // Balanced brackets, so the depth alone is what makes this text unacceptable.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // 1e400 is beyond the largest double, about 1.8e308. The JSON library reports that as a range
    // error and not a syntax error, so catching syntax errors alone would let it through.
    const std::string cases[] = {
        R"({"configs":[{"val":{"default":1e400}}]})",
        R"({"configs":[{"val":{"default":-1e400}}]})",
        R"({"init_flow":1e400})",
        R"({"configs":[{"id":["a"]}]})",
        R"({"configs":[{"ui":{"select":)" + deep + "}}]}",
        R"({"configs":[{"val":{"default":)" + deep + "}}]}",
        R"({"unknown":)" + deep + "}",
        R"({"configs":[{"ui":{"select":)" + std::string(70, '[') + std::string(70, ']') + "}}]}",
        R"({"init_flow":["a")",
    };
    for (const auto& text : cases) {
        // Keeps a failure message from printing 200000 brackets.
        const std::string shown = text.substr(0, 60);
        Manifest m;
        m.InitFlow = {"kept"};
        LogCapture log;
        std::string err;
        EXPECT_NO_THROW(err = Load(m, text)) << shown;
        EXPECT_NE(err, "") << shown;
        EXPECT_TRUE(log.Contains("<FlMan> Can't unmarshal manifest file.")) << shown;
        EXPECT_EQ(m.InitFlow, std::vector<std::string>{"kept"}) << shown;
    }
}

TEST(Manifest, LookupsReturnTheFirstMatch) {
    Manifest m;
    ASSERT_EQ(Load(m, R"({"ui_buttons":[{"id":"b","label":{"en":"first"}},{"id":"b","label":{"en":"second"}}],
                          "ui_blocks":[{"id":"blk"}],"configs":[{"id":"c"}]})"), "");
    ASSERT_NE(m.GetButton("b"), nullptr);
    EXPECT_EQ(m.GetButton("b")->Label.at("en"), "first");
    // Ids are compared with case: "B" does not find "b".
    EXPECT_EQ(m.GetButton("B"), nullptr);
    EXPECT_NE(m.GetUIBlock("blk"), nullptr);
    EXPECT_NE(m.GetAppConfig("c"), nullptr);
    // Blocks and configs are looked up separately, so a block's id is no match here.
    EXPECT_EQ(m.GetAppConfig("blk"), nullptr);
}

TEST(Manifest, SaveWritesCompactEscapedTextThatLoadsBack) {
    Manifest m;
    m.InitFlow = {"a<b"};
    // The label is given with nb first but saved with en first, because the keys are written in
    // sorted order.
    m.UIButtons.push_back(UIButton{"x", {{"nb", "B"}, {"en", "A&"}}, {"s", "cmd.x", ""}, true});
    TempDir dir;
    ASSERT_EQ(m.SaveToFile(dir / "out.json"), "");
    const std::string text = ReadText(dir / "out.json");
    EXPECT_NE(text.find(R"("label":{"en":"A\u0026","nb":"B"})"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("init_flow":["a\u003cb"])"), std::string::npos);
    struct stat st {};
    stat((dir / "out.json").c_str(), &st);
    // Clears the allowed bits and expects nothing to remain. A mode of 0600 passes, while 0666
    // would leave 022.
    EXPECT_EQ(st.st_mode & 0777 & ~0644u, 0u) << "umask may narrow 0644, nothing widens it";
    EXPECT_NE(st.st_mode & 0400, 0u);
    Manifest back;
    ASSERT_EQ(back.LoadFromFile(dir / "out.json"), "");
    // Comparing the full text after a second load catches any field lost on the way in or out.
    EXPECT_EQ(json::Compact(back.ToJson()), text);
}

TEST(Manifest, ShippedManifestOffersTheSettingsAndButtons) {
    Manifest m;
    // Reads the real file from the source tree, so an edit to that manifest can fail this test.
    ASSERT_EQ(m.LoadFromFile(std::string(LOKMAR_SOURCE_DIR) + "/defaults/app-manifest.json"), "");
    EXPECT_NE(m.GetAppConfig("log_level"), nullptr);
    EXPECT_NE(m.GetAppConfig("debug_mode"), nullptr);
    ASSERT_NE(m.GetButton("reconnect"), nullptr);
    EXPECT_EQ(m.GetButton("reconnect")->Req.IntfT, "cmd.system.reconnect");
    ASSERT_NE(m.GetButton("factory_reset"), nullptr);
    EXPECT_EQ(m.GetButton("factory_reset")->Req.IntfT, "cmd.app.factory_reset");
    ASSERT_FALSE(m.Services.empty());
    EXPECT_EQ(m.Services[0].Name, "qorva-lokmar");
    for (const auto& block : m.UIBlocks) {
        // A block names its configs and buttons by id, and an id without an entry would leave the
        // block pointing at nothing.
        for (const auto& id : block.Configs) EXPECT_NE(m.GetAppConfig(id), nullptr) << id;
        for (const auto& id : block.Buttons) EXPECT_NE(m.GetButton(id), nullptr) << id;
    }
}

}  // namespace
}  // namespace lokmar
