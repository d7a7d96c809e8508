/*
 * Reports why a file is not private through an error category of its own. private_file_problem
 * picks a reason, make_error_code pairs its number with the single category object, and the
 * category supplies the text.
 */
#include "filesystem/private_errors.h"

#include <string>

#include "filesystem/base_filesystem.h"

namespace ostrum::filesystem {
namespace {

class PrivateCategory : public std::error_category {
  public:
    const char* name() const noexcept override { return "private file"; }
    std::string message(int value) const override {
        switch (static_cast<private_errc>(value)) {
            case private_errc::is_link:
                return "it is a symbolic link";
            case private_errc::not_a_directory:
                return "it is not a directory";
            case private_errc::not_regular_file:
                return "it is not a regular file";
            case private_errc::other_owner:
                return "it belongs to another user";
            case private_errc::others_may_write:
                return "other users may write to it";
            case private_errc::several_links:
                return "it has more than one name (hard links)";
        }
        return "it is not private";
    }
    // Comparing a code with std::errc::file_exists asks this function, so the same answer for
    // every value makes all the reasons match that condition.
    std::error_condition default_error_condition(int) const noexcept override {
        return std::errc::file_exists;
    }
};

}  // namespace

const std::error_category& private_category() {
    // Error categories are compared by address, so every code has to refer to this one object.
    static const PrivateCategory category;
    return category;
}

std::error_code make_error_code(private_errc e) {
    return {static_cast<int>(e), private_category()};
}

// The first failed check decides: an owned regular file with two links gives several_links, while
// a link gives is_link whoever owns it.
std::error_code private_file_problem(const file_identity& id) {
    if (id.type != file_type::regular)
        return id.type == file_type::symlink ? private_errc::is_link
                                             : private_errc::not_regular_file;
    if (!id.owned)
        return private_errc::other_owner;
    if (id.links != 1)
        return private_errc::several_links;
    return {};
}

}  // namespace ostrum::filesystem
