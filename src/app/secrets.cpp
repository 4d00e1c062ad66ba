// Sealed settings: credentials go through the secret box on their way in and out of the store.

#include "app/app.hpp"
#include "secretbox/secretbox.hpp"

namespace mavol::app {

std::string App::getSecret(std::string_view key) {
  // A failed read and an absent or empty setting give the caller the same result, so an unset
  // credential is not reported as an error.
  auto stored = db->GetSetting(key);
  if (!stored || stored->empty()) return "";
  if (!box) return *stored;
  auto opened = box->Open(*stored);
  if (!opened) {
    (void)db->Log("error",
                  "Could not decrypt saved credential " + std::string(key) +
                      " \u2014 re-enter it in settings",
                  0);
    return "";
  }
  return *opened;
}

Status App::setSecret(std::string_view key, std::string_view value) {
  // Clearing a credential skips the box, so it works even where sealing is unavailable.
  if (value.empty()) return db->SetSetting(key, "");
  auto sealed = sealSecret(key, value);
  if (!sealed) return fail(sealed.error());
  return db->SetSetting(key, *sealed);
}

Result<std::string> App::sealSecret(std::string_view what, std::string_view value) {
  // Without a box the value is refused rather than stored unsealed; `what` only names the setting
  // in the message.
  if (!box)
    return fail("credential encryption is unavailable on this machine; not saving " +
                std::string(what));
  return box->Seal(value);
}

}  // namespace mavol::app
