// The commands of the `quiver` tool. Each lives in its own source file as one
// Command record (command_line.h): its options, operands, records and run
// function. A new command is a new file with its record, declared here and
// listed in main.cpp's table.
//
// Every command writes its results to standard output (output.h) and its
// errors to standard error, and returns the process's exit status, one of
// command_line.h's kExit values.
#pragma once

#include "command_line.h"

namespace quiver_tool {

// `quiver sha1 FILE...`: one line per file as `sha1sum` prints it, "-"
// naming standard input; a file that cannot be read is reported on standard
// error and makes the status 1, the others are still printed.
extern const Command kSha1Command;

// `quiver inspect [--cache FILE] [--log FILE] DIR`: the release model of the
// folder DIR. With --cache, a SHA-1 cache file is loaded and written back.
// Status 5 when DIR cannot be inspected.
extern const Command kInspectCommand;

// `quiver plan [--staging DIR] [--ca-bundle FILE] [--log FILE] MANIFEST DIR`:
// the downloads and operations that would bring DIR to the release manifest
// MANIFEST (a file, or an http:// or https:// URL fetched through the net
// queue), without applying them. Contents are staged in --staging's folder
// "QuiverStaging", by default
// DIR's sibling named DIR + ".staging". Status 3 when the manifest cannot be
// fetched, 4 when it is not valid (or too large), 5 when its file cannot be
// read or DIR cannot be inspected.
extern const Command kPlanCommand;

// `quiver keygen SECRET_KEY_FILE`: a recipient key pair for sealed log lines.
// The secret key (64 hexadecimal digits and a line end) goes to the new file
// SECRET_KEY_FILE, created with mode 0600 and never over an existing file;
// the public key, in the form of the build setting VELMORA_LOG_PUBLIC_KEY,
// is printed. `quiver keygen --sign FILE` makes an Ed25519 key pair for
// signed product manifests instead (signing/keys.h): the secret key goes to
// the new FILE in the same way, and the public key, an entry of the build
// setting VELMORA_MANIFEST_KEYS, is printed. Status 1 when the file cannot
// be created.
extern const Command kKeygenCommand;

// `quiver unseal --secret-key FILE LOG...`: each LOG copied to
// standard output with its sealed messages opened (control bytes in them
// escaped). A sealed line the key cannot open is printed as it stands after
// "[NOT OPENED] " and makes the status 1, as does a LOG that cannot be read.
extern const Command kUnsealCommand;

// `quiver publish --base-url URL --component NAME --version NAME --out OUT
// [--product-manifest PATH] [--channel NAME] [--group N] [--progress N]
// [--released TEXT]
// [--lzma LEVEL|off] [--threads N] [--sign-key FILE [--expires DURATION]]
// [--log FILE] DIR`: publishes the folder DIR below OUT (quiver/publish.h
// gives the layout) and prints the release manifest's URL, SHA-1 and size;
// with --sign-key the product manifest is signed beside it. A missing
// required option, or a value that cannot be published
// (quiver::checkPublishRequest), is a usage error; status 1 when DIR cannot
// be published. On a terminal, standard error shows the progress.
extern const Command kPublishCommand;

// `quiver sign --sign-key FILE --base-url URL --out OUT [--product-manifest
// PATH] [--channel NAME] [--expires DURATION] [--log FILE]`: signs the
// product manifest below OUT again as it stands, with the next serial and a
// new expiry (quiver/publish_signature.h), under the publications' lock, and
// prints the signature's file, serial, expiry and key id. Status 1 when there
// is no product manifest there or the signature cannot be written.
extern const Command kSignCommand;

// `quiver verify --trusted-key HEX[,HEX...] [--ca-bundle FILE] [--log FILE]
// URL`: fetches the product manifest at URL and its signature URL + ".sig"
// and checks them as the launcher does (signing::verifyManifest: the key is
// trusted, the signature verifies, the path is URL's, the digest matches,
// the expiry has not passed; no record of accepted serials), then prints
// the serial and the expiry. Status 3 when the manifest cannot be fetched,
// 4, with the reason, when it or its signature is refused.
extern const Command kVerifyCommand;

// `quiver prune --out OUT [--keep N] [--grace DURATION] [--dry-run]
// [--no-wait] [--sign-key FILE [--expires DURATION]] [--log FILE]`: drops
// from the product manifests of OUT the releases beyond the newest N of each
// component (none that a client may still pick), then removes the release
// manifests and blobs that nothing refers to any more and that are older
// than the grace period (quiver/prune.h). A signed product manifest that
// loses releases is signed again with --sign-key's key, and without it the
// prune is refused. Prints what it dropped, signed and removed. Status 1
// when OUT holds what it cannot judge (nothing is changed then), 5 when the
// lock cannot be taken or a file cannot be written or removed.
extern const Command kPruneCommand;

// `quiver sync [--staging DIR] [--cache FILE] [--ca-bundle FILE] [--no-wait]
// [--log FILE] URL SHA1 DIR`:
// brings DIR to the release manifest at URL (checked against SHA1) with
// quiverUpdate, staging downloads in --staging's folder "QuiverStaging"
// (removed after success), by default DIR's sibling
// DIR + ".staging" (never inside DIR). Shows progress as a bar on a
// terminal and as plain lines otherwise (progress/terminal_progress.h).
// Holds the update locks of DIR and of the staging folder
// (quiver/update_lock.h) while it runs: another update of either is waited
// for, or with --no-wait ends the command at once.
// Status 0 when DIR matches the manifest; when the update failed, 3, 4 or 5
// as the engine tells its failure (quiver::update_failure: network,
// integrity, local), else 1; 5 when the locks could not be taken.
extern const Command kSyncCommand;

}  // namespace quiver_tool
