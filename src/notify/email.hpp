#pragma once
// The e-mail channel: one plain-text message through an SMTP server, with STARTTLS whenever the
// server offers it. Credentials travel only over TLS, or to a loopback address.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace mavol::notify {

struct SmtpOptions {
  // Bounded so that a wrong host or port cannot hang a caller.
  std::chrono::milliseconds connectTimeout{10'000};
  std::chrono::milliseconds timeout{30'000};  // the whole exchange
  std::filesystem::path caFile;               // tests: trust a stand-in's certificate
};

// Splits at ",", trims each part and drops the empty ones.
std::vector<std::string> splitList(std::string_view text);

// The message: From, To (recipients joined by ", "), Subject, MIME-Version and Content-Type
// header lines, an empty line, then the body; every line ends in CRLF (the body's own line ends
// are converted). CR or LF in the sender, a recipient or the subject is refused.
Result<std::string> buildMessage(std::string_view sender, const std::vector<std::string>& recipients,
                                 std::string_view subject, std::string_view body);

// Sends one message to host:port. `recipients` is the comma-separated text; an empty `sender`
// means the user name; an empty `user` means no authentication (AUTH PLAIN otherwise).
// Errors of our own: "no SMTP host configured", "no email recipient configured", "invalid SMTP
// host", "invalid SMTP port", the line-break refusals of buildMessage, and, with a user name and
// a host off this machine, "the SMTP server did not start TLS, and the password is sent only over
// an encrypted connection".
Status Email(std::string_view host, int port, std::string_view user, std::string_view password,
             std::string_view sender, std::string_view recipients, std::string_view subject,
             std::string_view body, const SmtpOptions& options = {});

}  // namespace mavol::notify
