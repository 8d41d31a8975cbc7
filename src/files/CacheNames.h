#pragma once
// Checks for the outside texts that become parts of paths. A checksum and a file name
// arrive from the service's listings and become parts of paths under the cache folders;
// item and account names become the last component of a row's remote path. Each is
// accepted only in a form that cannot name another place.
#include <cstddef>
#include <string>
#include <string_view>

namespace kavlo {

// YES for exactly 32 hexadecimal digits (either case): an MD5 as the service writes it.
bool isChecksumText(std::string_view text);

// YES for one path component: not empty, not "." or "..", no "/" and no NUL.
bool isSinglePathComponent(std::string_view name);

// The longest name taken from a reply: far above what the service stores, and low
// enough that no reply costs much more memory than its own size.
inline constexpr std::size_t kMaxNameBytes = 4096;

// YES for a name a listed item may carry: no "/", not "." or "..", at most kMaxNameBytes.
// Any other would alias another row's path (or another place on the host).
bool isItemName(std::string_view name);

// YES for an account's name as the service answers it (the login reply's and the
// account-root listing's "username"): an item name that is not empty, holds no NUL and
// is valid UTF-8, since it names the account-root row and is kept among the settings as text.
bool isAccountName(std::string_view name);

}  // namespace kavlo
