/*
 * Keeps a JSON map from manifest path to accepted serial, and provides the lock for changing it. A
 * strict parser and a formatter convert between text and map; reading adds size-limited file
 * access, and recording reads, compares, formats and replaces in one call. Recording takes no lock
 * itself, so the caller acquires one first and keeps it until the call returns. Failures come back
 * as an empty optional or false, with the reason in the error string.
 */
#include "signing/accepted_serials.h"

#include <json/json.h>

#include <memory>
#include <system_error>
#include <thread>

#include "filesystem/file_contents.h"
#include "signing/manifest_signature.h"
#include "signing/small_files.h"

namespace signing {
namespace {

constexpr int kStateFormat = 1;

}  // namespace

std::optional<AcceptedSerials> parseAcceptedSerials(std::string_view text, std::string& error) {
    Json::Value root;
    if (!parseStrictJson(text, root, error)) {
        error = "not JSON: " + error;
        return std::nullopt;
    }
    // The object test comes first because looking up a member by name in an array or a number
    // makes jsoncpp fail, while a member missing from an object reads as null and fails the type
    // tests.
    if (!root.isObject() || !root["format"].isInt() || root["format"].asInt() != kStateFormat ||
        !root["serials"].isObject()) {
        error = "not a record of format " + std::to_string(kStateFormat) + " with \"serials\"";
        return std::nullopt;
    }
    AcceptedSerials serials;
    const Json::Value& entries = root["serials"];
    for (const std::string& name : entries.getMemberNames()) {
        const Json::Value& value = entries[name];
        // isUInt64 also accepts a real with a whole value, hence the type test: 7 passes, 7.0 does
        // not. A negative integer fails isUInt64 before asUInt64 could throw on it.
        if ((value.type() != Json::intValue && value.type() != Json::uintValue) ||
            !value.isUInt64() || value.asUInt64() > kMaxSerial) {
            error = "the serial of a path is not an integer of 0 to 9007199254740991";
            return std::nullopt;
        }
        serials[name] = value.asUInt64();
    }
    return serials;
}

std::string formatAcceptedSerials(const AcceptedSerials& serials) {
    Json::Value root(Json::objectValue);
    root["format"] = kStateFormat;
    Json::Value& entries = root["serials"] = Json::Value(Json::objectValue);
    for (const auto& [name, serial] : serials)
        entries[name] = Json::Value::UInt64(serial);
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, root) + "\n";
}

std::optional<AcceptedSerials> readAcceptedSerials(const ostrum::filesystem::base_filesystem& fs,
                                                   const ostrum::filesystem::path& file,
                                                   std::string& error) {
    std::error_code ec;
    const std::optional<std::string> text = readSmallFile(fs, file, kMaxAcceptedSerialsBytes, ec);
    // An empty file is what a crash before the first write reached the disk
    // can leave: nothing that was accepted is known then, as when the file
    // is missing.
    if (!text || text->empty()) {
        if (text || ec == std::errc::no_such_file_or_directory)
            return AcceptedSerials{};
        error = file.toUnixyPath() + ": " + ec.message();
        return std::nullopt;
    }
    std::optional<AcceptedSerials> serials = parseAcceptedSerials(*text, error);
    if (!serials)
        error = file.toUnixyPath() + ": " + error;
    return serials;
}

bool recordAcceptedSerial(const ostrum::filesystem::base_filesystem& fs,
                          const ostrum::filesystem::path& file, std::string_view manifestPath,
                          std::uint64_t serial, std::string& error) {
    std::optional<AcceptedSerials> serials = readAcceptedSerials(fs, file, error);
    if (!serials)
        return false;
    const auto known = serials->find(manifestPath);
    // With 7 on record, 5 and 7 return here without a write, and 8 goes on to replace the file.
    if (known != serials->end() && known->second >= serial)
        return true;
    (*serials)[std::string(manifestPath)] = serial;
    const std::string text = formatAcceptedSerials(*serials);
    // Checked before the write because reading has the same limit: a larger file would be refused
    // on every later start.
    if (text.size() > kMaxAcceptedSerialsBytes) {
        error = file.toUnixyPath() + ": it would grow beyond " +
                std::to_string(kMaxAcceptedSerialsBytes) + " bytes";
        return false;
    }
    std::error_code ec;
    if (!ostrum::filesystem::replace_contents(fs, file, text, ec)) {
        error = file.toUnixyPath() + ": " + ec.message();
        return false;
    }
    return true;
}

std::optional<AcceptedSerialsLock> AcceptedSerialsLock::acquire(
    const ostrum::filesystem::path& file, std::string& error, std::chrono::milliseconds wait) {
    // The lock needs a file of its own: the record is replaced on each write, and a lock on the
    // old file would not exclude a process that opens the new one.
    const ostrum::filesystem::path lockFile = file.parent_path() / kAcceptedSerialsLockName;
    // Polled rather than blocked on, so that a holder that never lets go
    // delays a start by `wait` at most.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        std::error_code ec;
        ostrum::filesystem::file_lock lock = ostrum::filesystem::file_lock::lock_file(
            lockFile, ostrum::filesystem::lock_wait::fail, {}, ec);
        if (lock.held())
            return AcceptedSerialsLock(std::move(lock));
        // Only a lock held elsewhere is worth waiting for; other errors end the call at once.
        if (ec != std::errc::operation_would_block) {
            error = lockFile.toUnixyPath() + ": " + ec.message();
            return std::nullopt;
        }
        // Tested after an attempt, so a `wait` of zero still tries once.
        if (std::chrono::steady_clock::now() >= deadline) {
            error = lockFile.toUnixyPath() + ": held by another process for longer than " +
                    std::to_string(wait.count()) + " ms";
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace signing
