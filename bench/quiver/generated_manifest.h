// The release manifest the quiver benchmarks read: `files` File entries in
// 1,000 folders ("assets/dN/sub/fileI.dat"), each with a raw and an LZMA
// download, one content in ten shared, every seventh file executable. About
// 384 bytes of JSON per file; the same text for the same count on every run.
#pragma once

#include <cstdint>
#include <random>
#include <string>

namespace bench {

inline std::string hex40(std::mt19937_64& rng) {
    static const char digits[] = "0123456789abcdef";
    std::string out(40, '0');
    for (char& c : out)
        c = digits[rng() % 16];
    return out;
}

inline std::string generatedReleaseManifest(std::size_t files) {
    std::mt19937_64 rng(7);
    std::string text = R"({"files": {)";
    std::string shared = hex40(rng);
    for (std::size_t i = 0; i < files; ++i) {
        const std::string content = i % 10 == 0 ? shared : hex40(rng);
        const std::uint64_t size = 1024 + rng() % (4u << 20);
        if (i != 0)
            text += ",\n";
        text += "\"assets/d" + std::to_string(i % 1000) + "/sub/file" + std::to_string(i) +
                ".dat\": {\"type\": \"file\", \"executable\": " + (i % 7 == 0 ? "true" : "false") +
                ", \"downloads\": {\"raw\": {\"sha1\": \"" + content +
                "\", \"size\": " + std::to_string(size) + ", \"url\": \"https://cdn.test/" +
                content + "\"}, \"lzma\": {\"sha1\": \"" + hex40(rng) +
                "\", \"size\": " + std::to_string(size / 3) + ", \"url\": \"https://cdn.test/" +
                content + ".lzma\"}}}";
    }
    return text + "}}";
}

}  // namespace bench
