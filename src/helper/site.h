#pragma once
// The service the program serves, and the user's session token for it.

#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.h"

namespace helper {

// The service origin: "https://" and the host, a build setting.
std::string site();

// The value of the service's session cookie as the view holds it,
// percent-decoded, or the empty text when there is none. Never fails; blocks
// on the view's cookie lookup, so never call it on the main thread.
std::string session(const platform::PageView& view);

// The same from a cookie list: the first cookie whose name ends with
// "session_token" (case-sensitive), its value decoded.
std::string session_from(const std::vector<platform::Cookie>& cookies);

// "%" and two hexadecimal digits give the byte they spell; anything else
// stays as it is ("+" included). Invalid UTF-8 becomes U+FFFD, one per
// maximal ill-formed subpart.
std::string decode_token(std::string_view value);

}  // namespace helper
