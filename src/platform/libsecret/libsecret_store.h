// The secret store on the Secret Service (GNOME Keyring, KWallet) through libsecret: secrets live
// in the user's default collection under this application's schema.
//
// Threads: any thread; each call blocks until the service has answered, which includes any unlock
// prompt the service shows to the user.
#pragma once

#include "platform/secret.h"

#include <memory>

namespace kestro {

[[nodiscard]] std::unique_ptr<SecretStore> make_libsecret_store();

}  // namespace kestro
