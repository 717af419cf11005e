// The maker's texts and addresses, shown and linked by the about box; kept
// here alone so that a change of address is one edit.
#pragma once

namespace maker_info {

inline constexpr const char* Notice = "(c) 2026";
inline constexpr const char* CompanyName = "Obscurion Project";
// A host name without scheme: the desktop opens it as a web page.
inline constexpr const char* WebAddress = "obscurion.org";
inline constexpr const char* MailAddress = "info@obscurion.org";

}  // namespace maker_info
