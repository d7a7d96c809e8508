// Loading a locale's catalog and localizing message texts.
#include "localization/localization.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message_keys.h"
#include "support/log_capture.h"

namespace localization {
namespace {

using localization::testing::kMessageKeys;
using velmora::testing::LogCapture;

std::string notFound(const std::string& lookup) {
    return "No translation found for \"" + lookup + "\"";
}

TEST(Localization, EnglishTranslatesEveryKeySilently) {
    LogCapture log;
    const Localization english("en-US");
    for (const std::string& key : kMessageKeys)
        EXPECT_EQ(english.localize(key), insertGameName(key));
    EXPECT_EQ(english.localize("<game> Launcher"), "Velmora Launcher");
    EXPECT_TRUE(log.lines().empty());
}

// "de-DE" exists but translates nothing: every text falls back to its key,
// with the product name, and each miss is an error.
TEST(Localization, EmptyCatalogFallsBackToEnglish) {
    LogCapture log;
    const Localization german("de-DE");
    EXPECT_TRUE(log.lines().empty());
    std::vector<std::string> expected;
    for (const std::string& key : kMessageKeys) {
        EXPECT_EQ(german.localize(key), insertGameName(key));
        expected.push_back(notFound(key));
    }
    EXPECT_EQ(log.messages(), expected);
    EXPECT_TRUE(log.hasAt("Error", notFound("<game> Launcher")));
    EXPECT_EQ(german.localize("<game> Launcher"), "Velmora Launcher");
}

// A name the set does not hold: one error at construction, then the English
// fallback with one error per text.
TEST(Localization, MissingCatalogLogsOnceThenFallsBack) {
    const std::string missing[] = {
        "de",          // language without region
        "EN-us",       // names are exact, letter case included
        "",            // looks for ".json"
        "en-US.json",  // looks for "en-US.json.json"
        "../en-US",    // no path is ever built from the name
    };
    for (const std::string& locale : missing) {
        SCOPED_TRACE(locale);
        LogCapture log;
        const Localization localization(locale);
        const std::string noLocale = "No locale matching [" + locale + ".json] found.";
        EXPECT_EQ(log.messages(), std::vector<std::string>{noLocale});
        EXPECT_TRUE(log.hasAt("Error", noLocale));

        EXPECT_EQ(localization.localize("<game> Launcher"), "Velmora Launcher");
        EXPECT_EQ(localization.localize("Unable to initialize the network library."),
                  "Unable to initialize the network library.");
        EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                      noLocale, notFound("<game> Launcher"),
                                      notFound("Unable to initialize the network library.")}));
    }
}

TEST(Localization, TranslationGetsTheProductName) {
    LogCapture log;
    const Localization french("fr-FR");
    EXPECT_EQ(french.localize("<game> Launcher"), "Lanceur Velmora");
    EXPECT_EQ(french.localize(kMessageKeys[7]),
              "Impossible de démarrer l'environnement d'exécution de Velmora. Cela est très "
              "probablement dû à des fichiers corrompus. Veuillez essayer de réinstaller Velmora.");
    EXPECT_EQ(french.localize("Unable to relaunch the Velmora bootstrap."),
              "Impossible de relancer le programme d'amorçage de Velmora.");
    EXPECT_TRUE(log.lines().empty());
}

// Keys are looked up with every line feed as a blank; a missing key is
// returned as given, line feeds kept, and logged as looked up.
TEST(Localization, LineFeedsAreLookedUpAsBlanks) {
    LogCapture log;
    const Localization french("fr-FR");
    EXPECT_EQ(french.localize("Unable to download <game>.\nPlease try again later."),
              "Impossible de télécharger Velmora. Veuillez réessayer plus tard.");
    EXPECT_EQ(french.localize("<game>\nLauncher"), "Lanceur Velmora");
    EXPECT_TRUE(log.lines().empty());

    EXPECT_EQ(french.localize("Not\na <game>\n\nkey"), "Not\na Velmora\n\nkey");
    EXPECT_EQ(log.messages(), std::vector<std::string>{notFound("Not a <game>  key")});
}

TEST(InsertGameName, ReplacesEveryPlaceholderLeftToRight) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"", ""},
        {"<game>", "Velmora"},
        {"<game><game>", "VelmoraVelmora"},  // adjacent
        {"a <game> b <game> c <game>", "a Velmora b Velmora c Velmora"},
        {"<<game>>", "<Velmora>"},
        {"<gam<game>e>", "<gamVelmorae>"},  // no new placeholder is formed across the name
        {"<game", "<game"},
        {"game>", "game>"},
        {"<GAME>", "<GAME>"},  // letter case counts
        {"< game>", "< game>"},
        {"Velmora", "Velmora"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(insertGameName(c.text), c.expected);
    }
}

TEST(Localization, FallbackGetsTheProductNameToo) {
    LogCapture log;
    const Localization english("en-US");
    EXPECT_EQ(english.localize("<game><game> and <game>"), "VelmoraVelmora and Velmora");
    EXPECT_EQ(log.messages(), std::vector<std::string>{notFound("<game><game> and <game>")});
}

// Only the first element counts, and only when it is not empty.
TEST(ReadCatalog, KeepsNonEmptyFirstTranslations) {
    const std::string text = R"({"domain": "messages", "locale_data": {"messages": {
        "translated": ["Übersetzt"],
        "blank": [""],
        "none": [],
        "several": ["first", "second"],
        "second only": ["", "second"],
        "with <game>": ["mit <game>"]
    }}})";
    Translations translations{{"stale", "left from before"}};
    EXPECT_TRUE(readCatalog("test.json", text, translations).empty());
    EXPECT_EQ(translations, (Translations{{"several", "first"},
                                          {"translated", "Übersetzt"},
                                          {"with <game>", "mit <game>"}}));

    LogCapture log;
    const Localization localization("test.json", text);
    EXPECT_EQ(localization.localize("with <game>"), "mit Velmora");
    EXPECT_EQ(localization.localize("several"), "first");
    EXPECT_EQ(localization.localize("second only"), "second only");
    EXPECT_EQ(log.messages(), std::vector<std::string>{notFound("second only")});
}

// Any binding error makes the whole catalog unusable, good entries included.
// The errors are the binding's (location, message) pairs; a Localization
// logs them at debug severity, which writes nothing, so its only visible
// trace is the misses.
TEST(ReadCatalog, AnyErrorLeavesTheCatalogEmpty) {
    using Errors = reflection::json::ParseContext::ErrorSet;
    struct Case {
        const char* name;
        std::string text;
        Errors errors;  // empty: only the locations of `locations` are checked
        std::vector<std::string> locations;
    };
    const std::string good = R"("ok": ["fine"])";
    const Case cases[] = {
        {"translation not in an array",
         R"({"domain": "messages", "locale_data": {"messages": {)" + good + R"(, "k": "text"}}})",
         {{"bad.json.locale_data.messages[k]", "Expected array"}},
         {}},
        {"translation not a string",
         R"({"domain": "messages", "locale_data": {"messages": {)" + good + R"(, "k": [5]}}})",
         {{"bad.json.locale_data.messages[k][0]", "Expected string value"}},
         {}},
        {"domain not a string",
         R"({"domain": 1, "locale_data": {"messages": {)" + good + "}}}",
         {{"bad.json.domain", "Expected string value"}},
         {}},
        {"misspelt member",
         R"({"domian": "messages", "locale_data": {"messages": {)" + good + "}}}",
         {{"bad.json.domian", "Unknown key"}},
         {}},
        {"messages not an object",
         R"({"domain": "messages", "locale_data": {"messages": []}})",
         {{"bad.json.locale_data.messages", "Expected object"}},
         {}},
        {"document not an object", "[]", {{"bad.json", "Expected object"}}, {}},
        // Field names match without regard to case, so two spellings clash.
        {"member given twice",
         R"({"domain": "messages", "DOMAIN": "messages", "locale_data": {"messages": {)" + good +
             "}}}",
         {{"bad.json.domain", "Field has multiple values"}},
         {}},
        // The reader's own messages are its own; one error sits at the root.
        {"not JSON", "not json", {}, {"bad.json"}},
        {"cut short",
         R"({"domain": "messages", "locale_data": {"messages": {)" + good,
         {},
         {"bad.json"}},
        {"same name twice",
         R"({"domain": "messages", "locale_data": {"messages": {)" + good + ", " + good + "}}}",
         {},
         {"bad.json"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Translations translations{{"stale", "left from before"}};
        const Errors errors = readCatalog("bad.json", c.text, translations);
        EXPECT_TRUE(translations.empty());
        if (c.locations.empty()) {
            EXPECT_EQ(errors, c.errors);
        } else {
            ASSERT_FALSE(errors.empty());
            for (const auto& [location, message] : errors) {
                EXPECT_EQ(location, "bad.json") << message;
                EXPECT_FALSE(message.empty());
            }
        }

        LogCapture log;
        const Localization localization("bad.json", c.text);
        EXPECT_TRUE(log.lines().empty());
        EXPECT_EQ(localization.localize("ok"), "ok");
        EXPECT_EQ(log.messages(), std::vector<std::string>{notFound("ok")});
    }
}

}  // namespace
}  // namespace localization
