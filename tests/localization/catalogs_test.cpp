// The compiled-in catalogs: the set of locales, each catalog's shape, and
// the translations' placeholders.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "localization/localization.h"
#include "localization/resources.h"
#include "message_keys.h"
#include "reflection/json.h"
#include "support/log_capture.h"

namespace localization {
namespace {

using localization::testing::kMessageKeys;
using velmora::testing::LogCapture;

// Every locale that has a catalog.
const std::vector<std::string> kLocales = {
    "af-ZA",   "ar-SA",  "ast-ES", "az-AZ",  "ba-RU",   "bar",    "be-BY",  "bg-BG",  "br-FR",
    "brb",     "bs-BA",  "ca-ES",  "cs-CZ",  "cy-GB",   "da-DK",  "de-AT",  "de-CH",  "de-DE",
    "el-GR",   "en-AU",  "en-CA",  "en-GB",  "en-NZ",   "en-PT",  "en-UD",  "en-US",  "enp",
    "enws",    "eo-UY",  "es-AR",  "es-CL",  "es-EC",   "es-ES",  "es-MX",  "es-UY",  "es-VE",
    "esan",    "et-EE",  "eu-ES",  "fa-IR",  "fi-FI",   "fil-PH", "fo-FO",  "fr-CA",  "fr-FR",
    "fra-DE",  "fy-NL",  "ga-IE",  "gd-GB",  "gl-ES",   "got-DE", "gv-IM",  "haw-US", "he-IL",
    "hi-IN",   "hr-HR",  "hu-HU",  "hy-AM",  "id-ID",   "ig-NG",  "io-EN",  "is-IS",  "isv",
    "it-IT",   "ja-JP",  "jbo-EN", "ka-GE",  "kab-KAB", "kk-KZ",  "kn-IN",  "ko-KR",  "ksh",
    "kw-GB",   "la-LA",  "lb-LU",  "li-LI",  "lol-US",  "lt-LT",  "lv-LV",  "mi-NZ",  "mk-MK",
    "mn-MN",   "moh-CA", "ms-MY",  "mt-MT",  "nds-DE",  "nl-BE",  "nl-NL",  "nn-NO",  "no-NO",
    "nuk",     "oc-FR",  "oj-CA",  "ovd",    "pl-PL",   "pt-BR",  "pt-PT",  "qya-AA", "ro-RO",
    "ru-RU",   "scn",    "se-NO",  "sk-SK",  "sl-SI",   "so-SO",  "sq-AL",  "sr-SP",  "sv-SE",
    "swg",     "sxu",    "szl",    "ta-IN",  "th-TH",   "tl-PH",  "tlh-AA", "tr-TR",  "tt-RU",
    "tzl-TZL", "uk-UA",  "val-ES", "vec-IT", "vi-VN",   "yi-DE",  "yo-NG",  "zh-CN",  "zh-TW",
};

// Checks the compiled-in catalogs against a hand-written list of locales, the catalog source files
// and the list of message keys. One test compares the set of names, a second parses each catalog
// and sorts the locales into fully translated and untranslated ones, and a third asks the public
// Localization class for the same keys. The last two must agree on the number of translated
// locales. Placeholders are compared by counting how often a word occurs in a key and in its
// translation.
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    // The search goes on behind each match, so matches do not overlap: "aa" occurs twice in
    // "aaaa". The part must not be empty, or the position would never advance.
    for (std::size_t at = text.find(part); at != std::string::npos;
         at = text.find(part, at + part.size()))
        ++count;
    return count;
}

std::string sourceOf(const std::string& fileName) {
    // Read in binary mode, so that line endings are not converted and the comparison with the
    // compiled-in bytes is exact. A file that cannot be opened gives an empty string.
    std::ifstream in(std::string(VELMORA_CATALOG_DIR) + "/" + fileName, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(LocaleCatalogs, TheSetHoldsExactlyTheLocalesInNameOrder) {
    // Guards the list itself: an entry dropped or added by mistake fails here rather than as a
    // confusing difference further down.
    ASSERT_EQ(kLocales.size(), 126u);
    std::vector<std::string> expected;
    for (const std::string& locale : kLocales)
        expected.push_back(locale + ".json");
    // Sorted after the suffix is added, because the set is ordered by whole file names.
    std::sort(expected.begin(), expected.end());

    std::vector<std::string> names;
    for (const ResourceFile& file : localeResources().all())
        names.emplace_back(file.name);
    // In order and without duplicates: lookups bisect.
    EXPECT_EQ(names, expected);
    // Besides the order of the list, the lookup has to find each name.
    for (const std::string& name : expected)
        EXPECT_TRUE(localeResources().contains(name)) << name;
}

// Each catalog: the compiled-in bytes are the source file's; it reads
// without error into a LocalizationFile with domain "messages" and exactly
// the message keys, in catalog order, each with one translation; a
// translation keeps every "<game>", "Velmora" and "Marrowfen" of its key.
// 47 catalogs translate every key, the others none.
TEST(LocaleCatalogs, EveryCatalogHasTheKeysAndKeepsThePlaceholders) {
    // The reflection types have to be registered before a catalog can be read into a
    // LocalizationFile.
    registerLocalizationTypes();
    std::vector<std::string> complete;
    std::vector<std::string> empty;
    for (const std::string& locale : kLocales) {
        SCOPED_TRACE(locale);
        const std::string fileName = locale + ".json";
        const std::optional<std::string_view> bytes = localeResources().find(fileName);
        ASSERT_TRUE(bytes.has_value());
        EXPECT_EQ(std::string(*bytes), sourceOf(fileName));

        reflection::json::ParseRootContext root{fileName};
        Json::Value value = reflection::json::valueFromString(*bytes, root);
        LocalizationFile file;
        reflection::json::deserialize(file, value, root);
        // The stream after the check is evaluated only on failure, when there is at least one
        // error, so begin() is not dereferenced on an empty collection.
        ASSERT_FALSE(root.hasErrors())
            << root.getErrors().begin()->first << ": " << root.getErrors().begin()->second;
        EXPECT_EQ(std::string(file.domain), "messages");

        const auto& messages = file.locale_data.messages;
        std::set<std::string> keys;
        for (const auto& entry : messages)
            keys.insert(entry.first);
        EXPECT_EQ(keys, std::set<std::string>(kMessageKeys.begin(), kMessageKeys.end()));

        // Position of the previous key in the raw text. The parsed messages are not used for the
        // order; it is read from the bytes, where positions may not go backwards.
        std::size_t previous = 0;
        std::size_t translated = 0;
        for (const std::string& key : kMessageKeys) {
            SCOPED_TRACE(key);
            // The quotes keep a key from matching inside a longer one. The key is searched for as
            // it stands, so this works for keys without characters that JSON would escape.
            const std::size_t at = bytes->find("\"" + key + "\"");
            EXPECT_NE(at, std::string_view::npos);
            EXPECT_GE(at, previous);
            previous = at;

            // A missing key has already failed the comparison of the key sets, so it is skipped
            // here.
            const auto found = messages.find(key);
            if (found == messages.end())
                continue;
            ASSERT_EQ(found->second.size(), 1u);
            const std::string& text = found->second.front();
            // An empty text means "not translated": it is not counted and has no placeholders to
            // compare.
            if (text.empty())
                continue;
            ++translated;
            // The counts must be equal, not just nonzero: a key with two "<game>" needs a
            // translation with two, though their places in the sentence may differ.
            for (const std::string part : {"<game>", "Velmora", "Marrowfen"})
                EXPECT_EQ(occurrences(text, part), occurrences(key, part)) << part << ": " << text;
            EXPECT_EQ(text.find_first_of("\n\r\t"), std::string::npos) << text;
        }
        // A catalog is either complete or empty. One that translates some of the keys fails the
        // test and enters neither list.
        if (translated == kMessageKeys.size())
            complete.push_back(locale);
        else if (translated == 0)
            empty.push_back(locale);
        else
            ADD_FAILURE() << "translates " << translated << " of the keys";
    }
    // 47 and 79 add up to the 126 locales, so none was left out.
    EXPECT_EQ(complete.size(), 47u);
    EXPECT_EQ(empty.size(), 79u);
    EXPECT_NE(std::find(complete.begin(), complete.end(), "en-US"), complete.end());
    EXPECT_NE(std::find(empty.begin(), empty.end(), "de-DE"), empty.end());
}

// Through the public interface: a translated locale answers every key
// without a trace and leaves no placeholder behind.
TEST(LocaleCatalogs, TranslatedLocalesAnswerEveryKey) {
    std::size_t silent = 0;
    for (const std::string& locale : kLocales) {
        SCOPED_TRACE(locale);
        // The capture starts before the Localization is built, so lines logged while the catalog
        // is loaded count as well.
        LogCapture log;
        const Localization localization(locale);
        std::vector<std::string> texts;
        for (const std::string& key : kMessageKeys)
            texts.push_back(localization.localize(key));
        // A locale that logs anything is taken as untranslated. It must then have logged one line
        // per key, and its texts are not examined further.
        if (!log.lines().empty()) {
            EXPECT_EQ(log.lines().size(), kMessageKeys.size());
            continue;
        }
        ++silent;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            const std::string& key = kMessageKeys[i];
            EXPECT_EQ(occurrences(texts[i], "<game>"), 0u) << texts[i];
            // "<game>" is replaced by "Velmora", so a key with one of each has to give a text with
            // "Velmora" twice.
            EXPECT_EQ(occurrences(texts[i], "Velmora"),
                      occurrences(key, "<game>") + occurrences(key, "Velmora"))
                << texts[i];
        }
    }
    // The same number as the complete catalogs above, reached here by counting locales that logged
    // nothing.
    EXPECT_EQ(silent, 47u);
}

TEST(LocaleCatalogs, EnglishTranslationsAreTheKeys) {
    Translations translations;
    // An empty result from readCatalog means success; the translations come back through the last
    // argument.
    ASSERT_TRUE(
        readCatalog("en-US.json", *localeResources().find("en-US.json"), translations).empty());
    // The expected map pairs each key with itself. Comparing whole maps also catches an extra
    // entry, which a loop over the keys would miss.
    EXPECT_EQ(translations, Translations([] {
                  Translations same;
                  for (const std::string& key : kMessageKeys)
                      same.emplace(key, key);
                  return same;
              }()));
}

}  // namespace
}  // namespace localization
