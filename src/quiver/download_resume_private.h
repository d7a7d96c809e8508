// Resuming a large staged download: what an interrupted transfer or an
// interrupted run leaves of it is continued with an HTTP range request from
// the byte where it ends, instead of fetched again from byte 0.
//
// The rules:
//   - Only a staged download that is not decoded on the way (its staged
//     bytes are exactly the bytes the server sends: the raw content, or the
//     compressed LZMA stream that the plan decodes later) and whose declared
//     size is at least kMinResumableSize. Everything else starts again from
//     0 with a new exclusive file, as before.
//   - Within a run, an attempt that ended by a transfer error (a dropped
//     connection, a time-out, a server error) keeps what it wrote; the next
//     attempt asks for the rest. An attempt whose body arrived whole but
//     failed its digest, passed the declared size, or whose continuation the
//     server refused (HTTP 416) starts again from 0.
//   - Across runs, a staged file of an earlier run is continued only when it
//     passes the reuse checks (findStaged): opened in the staging folder
//     without following a link, a regular file of the effective user with
//     one name, and shorter than the declared size. Its bytes are hashed
//     once, as they are read; the digest over the whole file still decides.
//   - The answer decides how the body is used (judgeBody): 206 with a
//     Content-Range that starts at the asked byte continues the file; 200
//     (a server that ignores ranges) replaces it whole; a 206 at another
//     byte, or one whose body is content-encoded, is not used and the next
//     attempt starts from 0.
//
// Threads: findStaged and continueDownload run on the updater's thread
// before the request is queued; judgeBody and askRange on the net queue's
// worker (or wherever the request is made, before it is queued).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "filesystem/base_filesystem.h"
#include "net/net_request.h"
#include "quiver/update_solution.h"
#include "util/sha1.h"

namespace quiver {

// The smallest declared size a download is resumed for. Below it a restart
// costs at most a mebibyte again (a fraction of a second on a slow line,
// milliseconds on a fast one), about what the continuation's own request
// and the re-reading of the kept bytes cost; and the thousands of small
// files of a release keep the simplest path: a new exclusive file per
// attempt, removed as soon as the attempt fails, so that no partial small
// file ever stays behind.
inline constexpr std::uint64_t kMinResumableSize = std::uint64_t{1} << 20;

// Whether a download of `operation` may be continued: staged, not decoded
// while downloading, declared at least kMinResumableSize.
bool resumable(const download_operation& operation, bool decode, bool staged);

// A staged file of an earlier run that begins the download, as findStaged
// found it: the file as its descriptor showed it, how many bytes it holds
// and their running digest. No file is kept open, so that an update with
// many of them holds no descriptor for each.
struct KeptBeginning {
    ostrum::filesystem::file_identity identity;
    std::uint64_t size = 0;
    SHA1 digest;
};

// Such a beginning open again, for reading and writing at its end, to be
// continued by a handler (QuiverDownloadHandler::continueFrom). Owns the
// open file.
struct KeptDownload {
    ostrum::filesystem::scoped_file file;
    ostrum::filesystem::file_identity identity;
    std::uint64_t size = 0;
    SHA1 digest;
};

// What lies at the staged name of a download before anything is fetched.
struct StagedFind {
    // A complete file whose digest is the one the download is checked
    // against; its identity as its descriptor showed it.
    std::optional<ostrum::filesystem::file_identity> complete;
    // A beginning of the download to continue (only when resumable).
    std::optional<KeptBeginning> partial;
};

// Looks at download.stagingFile, which must lie in a staging folder the
// update made private: the file is opened through its folder without
// following a link, and used only when it is a regular file of the
// effective user with one name (one that someone else could change through
// another name is never trusted). A complete file is reported as such; a
// shorter one, when the download is resumable (decode off, see resumable),
// as a beginning to continue. Anything else at that name (another user's
// file, a link, a file as long as declared or longer with the wrong digest,
// a small download's partial file) is removed, so that the download creates
// a new exclusive file.
StagedFind findStaged(const ostrum::filesystem::base_filesystem& fs,
                      const download_operation& download);

// How the body of an answer to a request that asked for the bytes from
// `askedFrom` on (0: the whole file) is to be used.
enum class BodyUse {
    // It continues the file at askedFrom: a 206 at that byte.
    continues,
    // It is the whole file, and any kept bytes are dropped: a 2xx answer
    // other than 206 (200 from a server that ignores ranges, or the answer
    // to a request that asked for no range).
    whole,
    // It is no content (a status below 200 or of 300 and more): nothing of
    // it is written, and what the file holds stays for another attempt.
    refused,
    // A 206 at another byte, without a Content-Range that can be read, or
    // with a content encoding: not used; the next attempt starts from 0.
    mismatch,
};

// Judges the answer `request` received, from its responseCode (as it stood
// when the body began; an unknown status counts as 200) and its
// responseHeaders.
BodyUse judgeBody(const ostrum::net::NetRequest& request, std::uint64_t askedFrom);

// Whether the server refused the range asked (HTTP 416): what is kept is
// then no beginning of what it has, and the next attempt starts from 0.
bool rangeRefused(const ostrum::net::NetRequest& request);

// Makes the next attempt of `request` ask for the bytes from `from` on (a
// Range header, and no content encoding, so that the bytes are counted as
// the file holds them), or for the whole file when `from` is 0.
void askRange(ostrum::net::NetRequest& request, std::uint64_t from);

// Makes `request` (from make_download_operation for `download`, not queued
// yet) continue `kept`, the beginning findStaged found at its staged name,
// instead of creating a new file. The file is opened again as findStaged
// opened it, and continued only while it is still that file in the state
// it was found in (same file, size and time of change, still this user's
// alone). False otherwise, or when the handler cannot continue it (not a
// resumable download); whatever is at the name is then removed, so that
// the download creates a new file.
bool continueDownload(const ostrum::filesystem::base_filesystem& fs,
                      ostrum::net::NetRequest& request, const download_operation& download,
                      const KeptBeginning& kept);

}  // namespace quiver
