// Why a folder or a file was refused as private to the effective user (see
// base_filesystem::make_private_directory and private_file_problem).
//
// Each reason compares equal to std::errc::file_exists: the name is taken by
// something this process must not use, so callers that only need to know
// that can test for that condition, while the message says what was found.
#pragma once

#include <system_error>

namespace ostrum::filesystem {

enum class private_errc {
    is_link = 1,       // a symbolic link, never followed
    not_a_directory,   // a file or anything else where a folder was wanted
    not_regular_file,  // a folder, link, pipe, device or socket where a file was wanted
    other_owner,       // it belongs to another user
    others_may_write,  // its group or other users may write to it
    several_links,     // a file that other names share (a hard link)
};

const std::error_category& private_category();
std::error_code make_error_code(private_errc e);

struct file_identity;

// Why a file (as `id`, from a descriptor of it, describes it) cannot be
// trusted to hold only what the effective user wrote into it: it is no
// regular file, belongs to another user, or has another name that someone
// else could reach it by. Empty when it can be.
std::error_code private_file_problem(const file_identity& id);

}  // namespace ostrum::filesystem

template <>
struct std::is_error_code_enum<ostrum::filesystem::private_errc> : std::true_type {};
