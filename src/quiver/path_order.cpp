/*
 * Turns a path into a sort key: each part is escaped and closed with 00 00, so a part sorts before
 * its own extensions.
 */
#include "quiver/path_order.h"

namespace quiver {

namespace {

void appendPart(std::string& out, const std::string& text) {
    for (char c : text) {
        out += c;
        // "a" ends 61 00 00, below "a" plus a zero byte, 61 00 FF.
        if (c == '\0')
            out += '\xFF';
    }
    out += '\0';
    out += '\0';
}

}  // namespace

void appendPathOrderKey(std::string& out, const ostrum::filesystem::path& p) {
    appendPart(out, p.root);
    for (const std::string& component : p.components)
        appendPart(out, component);
}

}  // namespace quiver
