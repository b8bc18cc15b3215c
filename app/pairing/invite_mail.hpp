// Mailing the pairing link: the maker's invitation service mails it to the person who
// is to pair, on a request signed with this device's identity.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/util/async/asio.hpp"
#include "internal/util/text/json.hpp"

namespace kb::app {

class App;

// The first line of the signed text, which the service expects.
inline constexpr std::string_view kInviteTag = "KBW-INV";
inline constexpr std::size_t kInviteAnswerMax = 8192;

// The service's address with its path: built in, or "https://host:port" from
// KBW_TEST_INVITE_URL (tests) with "/v1/invite-mail" appended.
std::string invite_service_url();

// The address trimmed and lower-cased; "err.mailInvalid" when it has 255 bytes or more
// or is no mail address.
Result<std::string> invite_address(std::string_view raw);
// One of "en", "et", "fi", "sv" as written; anything else is "fi".
std::string invite_lang(std::string_view raw);
// The six lines that are signed, joined by line feeds, without one at the end.
std::string invite_signed_text(std::int64_t ts, std::string_view nonce, std::string_view to, std::string_view lang,
                               std::string_view link);
// The code of a refusal by the service's error word.
std::string_view invite_refusal_code(std::string_view word);

// Has the pairing link mailed to `to` in `lang`: {"sent": true, "to"} or the error with
// its code. Opens a pairing window when none is open, and keeps it open for 30 minutes
// once the service took the mail.
Task<Result<util::Json>> send_invite_mail(App& a, std::string to, std::string lang);

}  // namespace kb::app
