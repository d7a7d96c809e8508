/*
 * Turns a catalog's JSON into a flat map from key to text and answers lookups from it. Both
 * constructors lead to load, which has readCatalog fill the map and logs the errors it returns;
 * localize afterwards only reads the map. Hit or miss, its result passes through insertGameName.
 */
#include "localization/localization.h"

#include <algorithm>

#include "localization/resources.h"
#include "logging/log.h"

namespace localization {

void registerLocalizationTypes() {
    // The static's initialiser runs once, even when several threads arrive together.
    static const bool once = [] {
        reflection::registerType<LocalizationFile>();
        return true;
    }();
    (void)once;
}

reflection::json::ParseContext::ErrorSet readCatalog(std::string_view label, std::string_view bytes,
                                                     Translations& translations) {
    registerLocalizationTypes();
    // Emptied before parsing and filled only after the error check, so a broken catalog leaves
    // neither earlier entries nor half of its own.
    translations.clear();
    reflection::json::ParseRootContext root{std::string(label)};
    Json::Value value = reflection::json::valueFromString(bytes, root);
    LocalizationFile file;
    reflection::json::deserialize(file, value, root);
    if (root.hasErrors())
        return root.getErrors();
    for (auto& [key, texts] : file.locale_data.messages) {
        if (!texts.empty() && !texts.front().empty())
            translations.emplace(key, std::move(texts.front()));
    }
    return {};
}

Localization::Localization(std::string_view locale) {
    const std::string fileName = std::string(locale) + ".json";
    const std::optional<std::string_view> bytes = localeResources().find(fileName);
    if (!bytes) {
        LOGGING_ERROR << "No locale matching [" << fileName << "] found.";
        return;
    }
    load(fileName, *bytes);
}

Localization::Localization(std::string_view fileName, std::string_view bytes) {
    load(fileName, bytes);
}

void Localization::load(std::string_view fileName, std::string_view bytes) {
    for (const auto& [location, message] : readCatalog(fileName, bytes, translations_))
        LOGGING_DEBUG << location << ": " << message;
}

std::string Localization::localize(std::string_view key) const {
    std::string lookup(key);
    std::replace(lookup.begin(), lookup.end(), '\n', ' ');
    const auto found = translations_.find(lookup);
    if (found != translations_.end())
        return insertGameName(found->second);
    LOGGING_ERROR << "No translation found for \"" << lookup << "\"";
    // Returns the key as passed in, not the lookup form, so its line feeds survive.
    return insertGameName(std::string(key));
}

std::string insertGameName(std::string text) {
    // In "<game> Launcher" the match at 0 swaps 6 characters for 7, and the search resumes at 7,
    // just behind the inserted name.
    for (std::size_t at = text.find(kGamePlaceholder); at != std::string::npos;
         at = text.find(kGamePlaceholder, at + kGameName.size()))
        text.replace(at, kGamePlaceholder.size(), kGameName);
    return text;
}

}  // namespace localization
