// Streaming SHA-1 (FIPS 180-4) digests as 40 lower-case hexadecimal digits.
//
// A SHA1 object belongs to one thread at a time; the static helpers and
// sha1() are re-entrant. Between calls an object keeps only the digest words,
// the block count and the bytes of a partial block (fewer than 64), so data
// can be hashed chunk by chunk while it streams in. Whole blocks are
// compressed straight from the caller's buffer with the fastest engine the
// CPU offers (see util/sha1_engine.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <system_error>

class SHA1 {
  public:
    // The initial state: an empty message.
    SHA1();

    // Back to the initial state, discarding whatever was added.
    void reset();

    // Adds the bytes of `text`.
    void update(const std::string& text);
    // Adds every byte the stream yields until it reaches its end or fails.
    void update(std::istream& in);
    // Adds `length` bytes at `data`; does nothing when `data` is null or
    // `length` is 0.
    void update(const void* data, std::size_t length);
    // Adds everything readable from the open descriptor `fd` until end of
    // file. On a read error returns false with `ec` set; the bytes read
    // before the error have been added. The descriptor stays open.
    bool update_fd(int fd, std::error_code& ec);

    // Pads and finishes the message, returns its digest as 40 lower-case hex
    // digits, and resets the object for a new message.
    std::string final();

    // Digest of everything `in` yields until its end or a failure.
    static std::string from_stream(std::istream& in);
    // Digest of the bytes of `text`.
    static std::string from_string(const std::string& text);
    // Digest of the content of the file at `path`. A file that cannot be
    // opened or read yields the digest of the empty input,
    // "da39a3ee5e6b4b0d3255bfef95601890afd80709"; no error is reported.
    static std::string from_file(const std::string& path);
    // Digest of the file at `path`, or the empty string with `ec` set when
    // it cannot be opened (missing, no permission, a directory) or read.
    static std::string from_file(const std::string& path, std::error_code& ec);

  private:
    void compressBlocks(const unsigned char* blocks, std::size_t count);

    std::uint32_t digest_[5];
    unsigned char buffer_[64];
    std::size_t bufferSize_;    // bytes of the partial block, always < 64
    std::uint64_t transforms_;  // 64-byte blocks compressed so far
};

// Same as SHA1::from_string(text).
std::string sha1(const std::string& text);
