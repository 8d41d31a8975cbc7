#pragma once
// Screen tracking: each screen reports its fixed name whenever it comes on screen.
// Hits go to the analytics recorder (platform::Reporting, kind "screen").
#include <string>

namespace kavlo {

// The screen names the analytics service receives.
namespace ScreenName {
inline constexpr const char* Login = "Login";
inline constexpr const char* CameraUpload = "Kameraopplasting";
inline constexpr const char* SyncedFiles = "Synkroniserte filer";
inline constexpr const char* Backups = "Sikkerhetskopier";
inline constexpr const char* Archive = "Arkiv";
inline constexpr const char* SharedFiles = "Delte filer";
inline constexpr const char* Trash = "Papirkurv";
inline constexpr const char* Settings = "Innstillinger";
inline constexpr const char* RecentChanges = "Siste endringer";
inline constexpr const char* MediaPlayer = "Medieavspiller";
inline constexpr const char* SignupPhoneNumber = "Signup - Telefonnummer";
inline constexpr const char* SignupCountryCode = "Signup - Endre landskode";
inline constexpr const char* SignupValidateCode = "Signup - Valider kode";
inline constexpr const char* SignupUserData = "Signup - Brukerdata";
}  // namespace ScreenName

class KAnalytics {
public:
    // Configures the tracker once per process for the configured tracking id
    // ("AnalyticsTrackingId"): uncaught-exception reporting on, IP address anonymised.
    static void setup();
    // Sends a screen-view hit with the name and writes it to the breadcrumb log.
    // Before setup (or without a tracking id) no hit is sent; the log line still is.
    static void registerScreenWithName(const std::string& name);
};

}  // namespace kavlo
