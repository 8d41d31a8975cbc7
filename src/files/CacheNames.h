#pragma once
// Checks for the outside texts that name files in the local caches. A checksum and a
// file name arrive from the service's listings; both become parts of paths under the
// cache folders, so they are accepted only in a form that cannot leave them.
#include <string>
#include <string_view>

namespace kavlo {

// YES for exactly 32 hexadecimal digits (either case): an MD5 as the service writes it.
bool isChecksumText(std::string_view text);

// YES for one path component: not empty, not "." or "..", no "/" and no NUL.
bool isSinglePathComponent(std::string_view name);

}  // namespace kavlo
