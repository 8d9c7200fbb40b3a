#pragma once

#include <libsecret/secret.h>

#include <functional>
#include <string_view>

#include "base/result.h"

namespace tarno {

// What the panel says when a locked keyring hides whether a key is kept.
inline constexpr std::string_view kKeyringLockedText =
    "The keyring is locked: unlock it in the desktop's passwords and keys manager (or log in "
    "again), then try again";

// How asking for the keyring's collections to be unlocked ended.
enum class Unlocking {
  kNothingLocked,  // no collection was locked
  kUnlocked,       // every locked one is unlocked now
  kStillLocked,    // one stays locked (refused, dismissed, or no prompt could be shown)
};

// A keyring whose collection was locked since it was loaded answers searches
// as if it held nothing, so "nothing kept" is only true once no collection is
// locked. Reads every collection's Locked state from the service itself (not
// a cached copy), asks the service to unlock the locked ones (its own prompt,
// which may wait for the user), and reads the state again. `done` runs on the
// caller's thread-default main context, with an error when the state cannot
// be read; not at all when `cancellable` is cancelled first.
void unlock_collections(SecretService* service, GCancellable* cancellable,
                        std::function<void(Result<Unlocking>)> done);

}  // namespace tarno
