// Speed of reading a release manifest: jsoncpp's parse alone against parse
// plus binding into reflected records, in the same run, best of several.
//
//     json_bench [--files N] [--runs N]
//
// The manifest (20,000 files by default, about 5 MB of JSON) is generated
// from a fixed seed, so every run reads the same text, and bound into the
// update engine's own release-manifest records.
#include <json/writer.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "quiver/manifests.h"
#include "reflection/json.h"

namespace bench {

// One draw per digit, of which only the low four bits count. The result has the length and
// alphabet of a SHA-1 in hex but is the hash of nothing, so no download content has to exist.
std::string hex40(std::mt19937_64& rng) {
    static const char digits[] = "0123456789abcdef";
    std::string out(40, '0');
    for (char& c : out)
        c = digits[rng() % 16];
    return out;
}

// Both bounds are inclusive and min must not exceed max: for 4 and 12 the remainder is taken by 9,
// giving lengths 4 to 12.
std::string word(std::mt19937_64& rng, std::size_t min, std::size_t max) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789_-";
    std::size_t length = min + rng() % (max - min + 1);
    std::string out(length, 'a');
    // sizeof counts the array's closing NUL, so 1 is subtracted to keep it out of the names: 39 -
    // 1 leaves 38 characters to choose from.
    for (char& c : out)
        c = letters[rng() % (sizeof letters - 1)];
    return out;
}

// A release manifest shaped like the backend's: mostly files with a raw and
// often an LZMA download, some directories, a few links.
std::string generateManifest(std::size_t fileCount) {
    // The standard fixes this engine's number sequence, and plain remainders avoid the library's
    // distributions, whose results vary between implementations. Adding, removing or moving a draw
    // below changes what is generated after it.
    std::mt19937_64 rng(20240611);
    const char* roots[] = {"bin", "lib", "assets", "jre/lib", "resources/locales", "plugins"};
    const char* extensions[] = {".so", ".jar", ".json", ".png", ".dat", ".txt", ""};
    Json::Value files(Json::objectValue);
    // The loop counts keys in the object, not passes: a path drawn twice replaces its earlier
    // entry and leaves the size unchanged, so the loop goes on until there are exactly fileCount
    // distinct paths. main's check of the bound file count relies on this.
    while (files.size() < fileCount) {
        std::string path = std::string(roots[rng() % 6]) + "/" + word(rng, 4, 12) + "/" +
                           word(rng, 6, 20) + extensions[rng() % 7];
        Json::Value entry(Json::objectValue);
        // 0 to 6 make a directory, 7 to 9 a link and 10 to 99 a file, so about 7, 3 and 90 percent
        // of the entries.
        unsigned kind = static_cast<unsigned>(rng() % 100);
        if (kind < 7) {
            entry["type"] = "directory";
        } else if (kind < 10) {
            entry["type"] = "link";
            entry["target"] = "../" + word(rng, 6, 20);
        } else {
            entry["type"] = "file";
            entry["executable"] = rng() % 10 == 0;
            std::string sha1 = hex40(rng);
            unsigned long long size = rng() % 50000000;
            Json::Value raw(Json::objectValue);
            raw["sha1"] = sha1;
            raw["size"] = Json::UInt64(size);
            raw["url"] = "https://content.example.invalid/objects/" + sha1;
            entry["downloads"]["raw"] = raw;
            if (rng() % 10 < 4) {
                std::string lzmaSha1 = hex40(rng);
                Json::Value lzma(Json::objectValue);
                lzma["sha1"] = lzmaSha1;
                lzma["size"] = Json::UInt64(size / 3);
                lzma["url"] = "https://content.example.invalid/objects/" + lzmaSha1;
                entry["downloads"]["lzma"] = lzma;
            }
        }
        files[path] = entry;
    }
    Json::Value manifest(Json::objectValue);
    manifest["files"] = files;
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Json::writeString(writer, manifest);
}

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace bench

int main(int argc, char** argv) {
    std::size_t fileCount = 20000;
    int runs = 9;
    quiver::init();
    // Options are read in pairs, so a last flag without a value is ignored, as is a pair with an
    // unknown name.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--files") == 0)
            fileCount = std::strtoul(argv[i + 1], nullptr, 10);
        if (std::strcmp(argv[i], "--runs") == 0)
            runs = std::atoi(argv[i + 1]);
    }
    // atoi gives 0 for text that is no number; without at least one run the best times would stay
    // at the largest double.
    runs = std::max(runs, 1);

    const std::string text = bench::generateManifest(fileCount);
    std::printf("manifest: %zu files, %.2f MB of JSON\n", fileCount, text.size() / 1e6);

    // Warm-up, and a check that the binding reads the whole document cleanly.
    {
        reflection::json::ParseRootContext root("ProductManifest.json");
        Json::Value value = reflection::json::valueFromString(text, root);
        quiver::ReleaseManifest manifest;
        reflection::json::deserialize(manifest, value, root);
        // The count is compared as well as the errors, so entries lost without an error also stop
        // the benchmark before anything is timed.
        if (root.hasErrors() || manifest.files.size() != fileCount) {
            std::fprintf(stderr, "binding failed: %zu errors, %zu files\n", root.getErrors().size(),
                         manifest.files.size());
            return 1;
        }
    }

    double bestParse = std::numeric_limits<double>::max();
    double bestBoth = std::numeric_limits<double>::max();
    double bestBind = std::numeric_limits<double>::max();
    for (int run = 0; run < runs; ++run) {
        {
            reflection::json::ParseRootContext root("ProductManifest.json");
            auto start = bench::Clock::now();
            Json::Value value = reflection::json::valueFromString(text, root);
            bestParse = std::min(bestParse, bench::millisecondsSince(start));
        }  // destruction is not timed, here or below
        {
            reflection::json::ParseRootContext root("ProductManifest.json");
            quiver::ReleaseManifest manifest;
            // The context and the empty manifest exist before the clock starts, so the figures
            // cover only parsing and binding.
            auto start = bench::Clock::now();
            Json::Value value = reflection::json::valueFromString(text, root);
            auto bound = bench::Clock::now();
            reflection::json::deserialize(manifest, value, root);
            bestBoth = std::min(bestBoth, bench::millisecondsSince(start));
            // Each minimum is kept on its own, so the best bind may come from another run than the
            // best total, and the printed times need not add up.
            bestBind = std::min(bestBind, bench::millisecondsSince(bound));
        }
    }
    std::printf("best of %d runs\n", runs);
    std::printf("jsoncpp parse alone:        %8.2f ms\n", bestParse);
    std::printf("parse + deserialize:        %8.2f ms\n", bestBoth);
    std::printf("  of which deserialize:     %8.2f ms\n", bestBind);
    std::printf("ratio (parse+bind / parse): %8.2f  (target <= 2.00)\n", bestBoth / bestParse);
    return 0;
}
