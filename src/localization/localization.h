// Translation of the bootstrap's user-facing texts.
//
// A Localization loads the message catalog of one locale from the compiled-in
// resource set "locale" (localeResources()) and translates English message
// keys:
//
//     localization::Localization texts("fr-FR");
//     std::string title = texts.localize("<game> Launcher");
//
// A catalog is the JSON document
//     {"domain": "messages",
//      "locale_data": {"messages": {"<English key>": ["<translation>"], ...}}}
// read through the JSON binding into LocalizationFile. Only the first element
// of each array counts, and an empty one means "not translated".
//
// Nothing fails: a missing catalog, a broken catalog or a missing entry fall
// back to the English key. The traces are log lines: an error for a missing
// catalog ("No locale matching [<file>] found.") and for each missing entry
// ("No translation found for \"<key>\""), a debug line per binding error of a
// broken catalog.
//
// Threads: construction logs and reads the type registry; a constructed
// Localization is immutable, and localize may be called from any thread (it
// logs on a miss).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "reflection/json.h"
#include "reflection/reflection.h"

namespace localization {

// "locale_data" of a catalog.
struct LocaleData {
    REFLECTED_STRUCT(LocaleData);
    // English key -> translations; the first is used, "" means none.
    REFLECTED_FIELD(messages, std::map<std::string, std::vector<std::string>>);
};

// A whole catalog document.
struct LocalizationFile {
    REFLECTED_STRUCT(LocalizationFile);
    REFLECTED_FIELD(domain, std::string);  // "messages"; read, not used
    REFLECTED_FIELD(locale_data, LocaleData);
};

// Registers LocalizationFile and the types it holds with the type registry.
// Idempotent; every Localization calls it.
void registerLocalizationTypes();

// The product name that replaces every "<game>" in a localized text.
inline constexpr std::string_view kGameName = "Velmora";
inline constexpr std::string_view kGamePlaceholder = "<game>";

// English key -> translation.
using Translations = std::map<std::string, std::string, std::less<>>;

// Reads a catalog. On success fills `translations` with every key whose first
// translation is not empty and returns no errors; otherwise returns the
// binding's errors and leaves `translations` empty. `label` heads the errors'
// locations (the catalog's file name).
reflection::json::ParseContext::ErrorSet readCatalog(std::string_view label, std::string_view bytes,
                                                     Translations& translations);

class Localization {
  public:
    // Loads the catalog locale + ".json" (for example "de-DE.json") from the
    // resource set "locale"; see the file comment for what a failure logs.
    explicit Localization(std::string_view locale);

    // Loads the catalog given as its file name and bytes, as if the resource
    // set held it (for catalogs that are not compiled in, such as test
    // documents).
    Localization(std::string_view fileName, std::string_view bytes);

    // The text to show for the English `key`: its translation, or `key`
    // itself when there is none (logged as an error). A line feed in `key`
    // is looked up as a blank. Every "<game>" of the result, from left to
    // right, becomes "Velmora".
    std::string localize(std::string_view key) const;

  private:
    void load(std::string_view fileName, std::string_view bytes);

    Translations translations_;
};

// Replaces, from left to right, every kGamePlaceholder of `text` by
// kGameName; the search goes on after each inserted name.
std::string insertGameName(std::string text);

}  // namespace localization
